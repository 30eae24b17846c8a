/* Definitions of the stand-in kernel calls for the ethdbg unit test. */
#include <linux/module.h>
#include <linux/proc_fs.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

#include "shim.h"

/* These are the module's parameter and license objects; shim_set_params writes through the const
   pointers to set the parameters before loading. */
extern const char standin_module_license[];
extern void *const standin_param_ge0_phys;
extern void *const standin_param_ge1_phys;
extern void *const standin_param_test_regs;
int init_module(void);
void cleanup_module(void);

/* The two registers that ioremap hands out for the GE0 and GE1 addresses; index 0 is GE0 and index
   1 is GE1. */
static volatile uint32_t regs[2];
/* printk appends here, and log_len tracks the end of the text. */
static char log_buf[8192];
static size_t log_len;
/* Each failure switch is one-shot: the faked call that sees it set clears it and fails once. */
static int fail_proc_create, fail_copy, fail_ioremap, fail_kmalloc;
/* Counters for copy_from_user calls, register accesses made with no lock held, current lock
   nesting, live kmalloc blocks and live mappings. */
static int copy_calls, unlocked, lock_depth, allocs, maps;
static const uint32_t *last_alloc;

/* The single /proc entry the module registered, holding only the handler fields of the interface
   this kernel generation uses. */
static struct {
	int exists;
	char name[64];
	unsigned mode;
	int parent_null;
	const char *api;
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 10, 0)
	struct proc_dir_entry pde;
#elif LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
	const struct file_operations *fops;
#else
	const struct proc_ops *ops;
#endif
} entry;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 10, 0)
/* For newer generations the entry is opaque to the module, so proc_create returns this dummy and
   the handlers live in entry. */
struct proc_dir_entry {
	int unused;
};
static struct proc_dir_entry the_pde;
#endif

void shim_reset(void)
{
	regs[0] = regs[1] = 0;
	log_len = 0;
	log_buf[0] = '\0';
	fail_proc_create = fail_copy = fail_ioremap = fail_kmalloc = 0;
	copy_calls = unlocked = lock_depth = allocs = maps = 0;
	last_alloc = NULL;
	memset(&entry, 0, sizeof entry);
	/* Parameters are reset through the same path the tests use, so a reset test starts with all
	   three at 0. */
	shim_set_params(0, 0, 0);
}

void shim_set_params(unsigned long ge0_phys, unsigned long ge1_phys, int test_regs)
{
	*(unsigned long *)standin_param_ge0_phys = ge0_phys;
	*(unsigned long *)standin_param_ge1_phys = ge1_phys;
	*(int *)standin_param_test_regs = test_regs;
}

int shim_load(void) { return init_module(); }
void shim_unload(void) { cleanup_module(); }

long shim_write(const char *data, size_t n)
{
	/* Every call uses a NULL file, passes data directly as the user pointer, and starts from a
	   fresh position of 0. */
	if (!entry.exists)
		return -ENOENT;
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 10, 0)
	return entry.pde.write_proc(NULL, data, n, entry.pde.data);
#elif LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
	loff_t pos = 0;
	return entry.fops->write(NULL, data, n, &pos);
#else
	loff_t pos = 0;
	return entry.ops->proc_write(NULL, data, n, &pos);
#endif
}

long shim_read(size_t count, int *eof, int *touched)
{
	char buf[4096];
	long r;

	if (!entry.exists)
		return -ENOENT;
	if (count > sizeof buf)
		count = sizeof buf;
	/* Filling the buffer with 0x5a lets the scan below detect whether the handler wrote any byte. */
	memset(buf, 0x5a, sizeof buf);
#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 10, 0)
	{
		char *start = NULL;
		int e = 0;
		r = entry.pde.read_proc(buf, &start, 0, (int)count, &e, entry.pde.data);
		*eof = e;
	}
#else
	{
		loff_t pos = 0;
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
		r = entry.fops->read(NULL, buf, count, &pos);
#else
		r = entry.ops->proc_read(NULL, buf, count, &pos);
#endif
		*eof = r == 0;
	}
#endif
	*touched = 0;
	for (size_t i = 0; i < sizeof buf; i++)
		if (buf[i] != 0x5a)
			*touched = 1;
	return r;
}

uint32_t shim_reg(int i) { return regs[i]; }
void shim_set_reg(int i, uint32_t v) { regs[i] = v; }
const uint32_t *shim_last_alloc(void) { return last_alloc; }
const char *shim_log(void) { return log_buf; }
void shim_log_clear(void) { log_len = 0; log_buf[0] = '\0'; }
void shim_fail_proc_create(void) { fail_proc_create = 1; }
void shim_fail_copy_from_user(void) { fail_copy = 1; }
void shim_fail_ioremap(void) { fail_ioremap = 1; }
void shim_fail_kmalloc(void) { fail_kmalloc = 1; }
int shim_entry_exists(void) { return entry.exists; }
const char *shim_entry_name(void) { return entry.name; }
unsigned shim_entry_mode(void) { return entry.mode; }
int shim_entry_parent_null(void) { return entry.parent_null; }
/* An empty string stands in for a missing entry, so string comparisons in tests need no null
   check. */
const char *shim_entry_api(void) { return entry.api ? entry.api : ""; }
const char *shim_expected_api(void) { return ETHDBG_EXPECT_API; }
int shim_copy_calls(void) { return copy_calls; }
int shim_unlocked_accesses(void) { return unlocked; }
int shim_lock_depth(void) { return lock_depth; }
int shim_allocs_outstanding(void) { return allocs; }
int shim_maps_outstanding(void) { return maps; }
const char *shim_license(void) { return standin_module_license; }

/* ---- the kernel calls ---- */

int printk(const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	/* When the log is full, vsnprintf truncates instead of overflowing. */
	n = vsnprintf(log_buf + log_len, sizeof log_buf - log_len, fmt, ap);
	va_end(ap);
	/* The length is re-measured rather than advanced by n, because n is the untruncated length and
	   may exceed what fit. */
	if (n > 0)
		log_len = strlen(log_buf);
	return n;
}

void *kmalloc(size_t size, gfp_t flags)
{
	void *p;

	(void)flags;
	/* An armed failure returns NULL without counting, so a failed load must still leave allocs at
	   zero. */
	if (fail_kmalloc) {
		fail_kmalloc = 0;
		return NULL;
	}
	p = malloc(size);
	if (p) {
		allocs++;
		last_alloc = p;
	}
	return p;
}

void kfree(const void *p)
{
	/* Freeing NULL changes no counter; forgetting last_alloc keeps shim_last_alloc from returning
	   a freed block. */
	if (!p)
		return;
	allocs--;
	if (p == last_alloc)
		last_alloc = NULL;
	free((void *)p);
}

/* The lock is only a counter; the global depth lets the register accessors tell locked from
   unlocked use. */
void spin_lock(spinlock_t *lock)
{
	lock->locked++;
	lock_depth++;
}

void spin_unlock(spinlock_t *lock)
{
	lock->locked--;
	lock_depth--;
}

void __iomem *ioremap(unsigned long phys, unsigned long size)
{
	if (fail_ioremap) {
		fail_ioremap = 0;
		return NULL;
	}
	/* Only one 4-byte register at either known address maps; a GE1 address selects regs[1] through
	   the comparison's value of 1. */
	if (size != sizeof(u32))
		return NULL;
	if (phys == SHIM_GE0_PHYS || phys == SHIM_GE1_PHYS) {
		maps++;
		return (void *)&regs[phys == SHIM_GE1_PHYS];
	}
	return NULL;
}

void iounmap(volatile void __iomem *addr)
{
	if (addr == &regs[0] || addr == &regs[1])
		maps--;
}

/* Each read or write made while no lock is held counts toward shim_unlocked_accesses(). */
u32 __raw_readl(const volatile void __iomem *addr)
{
	if (lock_depth <= 0)
		unlocked++;
	return *(const volatile u32 *)addr;
}

void __raw_writel(u32 v, volatile void __iomem *addr)
{
	if (lock_depth <= 0)
		unlocked++;
	*(volatile u32 *)addr = v;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	copy_calls++;
	if (fail_copy) {
		fail_copy = 0;
		/* An armed failure returns n, the count of bytes not copied, which a caller treats as a
		   fault. */
		return n;
	}
	memcpy(to, from, n);
	return 0;
}

static void record_entry(const char *name, umode_t mode, struct proc_dir_entry *parent,
			 const char *api)
{
	entry.exists = 1;
	/* Names longer than 63 characters are truncated. */
	snprintf(entry.name, sizeof entry.name, "%s", name);
	entry.mode = mode;
	entry.parent_null = parent == NULL;
	entry.api = api;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 10, 0)
struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode,
					 struct proc_dir_entry *parent)
{
	if (fail_proc_create) {
		fail_proc_create = 0;
		return NULL;
	}
	/* The module gets entry.pde back and fills in read_proc and write_proc, which shim_read and
	   shim_write then call. */
	record_entry(name, mode, parent, "create_proc_entry");
	entry.pde.name = entry.name;
	entry.pde.mode = mode;
	entry.pde.parent = parent;
	return &entry.pde;
}
#elif LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops)
{
	if (fail_proc_create) {
		fail_proc_create = 0;
		return NULL;
	}
	record_entry(name, mode, parent, "proc_create/file_operations");
	entry.fops = fops;
	return &the_pde;
}
#else
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *ops)
{
	if (fail_proc_create) {
		fail_proc_create = 0;
		return NULL;
	}
	record_entry(name, mode, parent, "proc_create/proc_ops");
	entry.ops = ops;
	return &the_pde;
}
#endif

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	/* Removal succeeds only for the recorded name at the /proc root; anything else leaves the
	   entry in place. */
	if (entry.exists && strcmp(name, entry.name) == 0 && parent == NULL)
		memset(&entry, 0, sizeof entry);
}
