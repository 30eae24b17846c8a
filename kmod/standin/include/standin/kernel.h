/*
 * Minimal stand-in for the kernel interfaces ethdbg uses, so that every
 * /proc branch of the module (including those for kernels older than the
 * one packaged here) compiles in an ordinary build, and so that the
 * handlers can run in a user-space test. Declarations only: the test shim
 * (tests/kmod/shim.c) defines them.
 *
 * STANDIN_LINUX_VERSION_CODE picks the kernel generation whose /proc
 * interface is offered; only that one is declared, as in the real headers.
 * There are no linux/errno.h or linux/types.h stand-ins: the C library's
 * own headers include those names.
 */
#ifndef ETHDBG_STANDIN_KERNEL_H
#define ETHDBG_STANDIN_KERNEL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#ifndef STANDIN_LINUX_VERSION_CODE
#error "STANDIN_LINUX_VERSION_CODE must name the kernel version to stand in for"
#endif
#define LINUX_VERSION_CODE STANDIN_LINUX_VERSION_CODE

#define __user
#define __iomem
#define __init
#define __exit

typedef uint32_t u32;
typedef unsigned short umode_t;
typedef unsigned int gfp_t;

/* Module glue: the entry points keep their kernel names, the licence and
 * parameters become symbols the test can inspect and set. */
struct module;
#define THIS_MODULE ((struct module *)0)
#define module_init(fn) int init_module(void) __attribute__((alias(#fn)))
#define module_exit(fn) void cleanup_module(void) __attribute__((alias(#fn)))
#define MODULE_LICENSE(s) const char standin_module_license[] = s
#define MODULE_DESCRIPTION(s) extern int standin_module_info
#define MODULE_PARM_DESC(name, s) extern int standin_module_info
#define module_param(name, type, perm) void *const standin_param_##name = &(name)

#define KERN_ERR "<3>"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define GFP_KERNEL 0u
void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);

typedef struct {
	int locked;
} spinlock_t;
#define DEFINE_SPINLOCK(x) spinlock_t x = { 0 }
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);

void __iomem *ioremap(unsigned long phys, unsigned long size);
void iounmap(volatile void __iomem *addr);
u32 __raw_readl(const volatile void __iomem *addr);
void __raw_writel(u32 v, volatile void __iomem *addr);

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

struct file;
struct file_operations {
	struct module *owner;
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
};

#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 10, 0)
typedef int(read_proc_t)(char *page, char **start, off_t off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char __user *buffer, unsigned long count,
			  void *data);
struct proc_dir_entry {
	const char *name;
	umode_t mode;
	struct proc_dir_entry *parent;
	read_proc_t *read_proc;
	write_proc_t *write_proc;
	void *data;
};
struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode,
					 struct proc_dir_entry *parent);
#else
struct proc_dir_entry;
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops);
#else
struct proc_ops {
	ssize_t (*proc_read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*proc_write)(struct file *, const char __user *, size_t, loff_t *);
};
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *ops);
#endif
#endif
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

#endif
