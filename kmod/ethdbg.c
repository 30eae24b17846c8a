// SPDX-License-Identifier: GPL-2.0
/*
 * ethdbg: /proc/eth_flow_control switches flow control of both Ethernet
 * MACs on or off.
 *
 *   echo 1 > /proc/eth_flow_control   sets bits 4-5 (mask 0x30) of each
 *                                     MAC's first configuration register
 *   echo 0 > /proc/eth_flow_control   clears them
 *   cat /proc/eth_flow_control        logs both registers to the kernel log
 *
 * Register addresses: on the device's SoC the uncached addresses
 * 0xb9000000 (MAC 0) and 0xba000000 (MAC 1). Elsewhere they are given as
 * physical addresses (ge0_phys, ge1_phys) and mapped with ioremap; the
 * test-only parameter test_regs=1 puts both registers in a RAM block so the
 * module can be exercised on any kernel.
 *
 * Builds against the /proc interface of the kernel in use: read_proc and
 * write_proc before 3.10, proc_create with file_operations from 3.10, and
 * with proc_ops from 5.6.
 */
#include <linux/version.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/io.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>

#define ETHDBG_ENTRY "eth_flow_control"
#define ETHDBG_MODE 0644
#define ETHDBG_FLOW_MASK 0x30u

/* The device's SoC: first configuration register of each MAC, uncached. */
#define ATH_GE0_BASE 0xb9000000UL
#define ATH_GE1_BASE 0xba000000UL

/* Contents of the test register block after loading with test_regs=1:
 * bit 5 set and bit 4 clear in GE0, the other way round in GE1. */
#define ETHDBG_TEST_GE0 0xa5a5a5a5u
#define ETHDBG_TEST_GE1 0x5a5a5a5au

static unsigned long ge0_phys;
module_param(ge0_phys, ulong, 0444);
MODULE_PARM_DESC(ge0_phys, "Physical address of MAC 0's first configuration register (0: the SoC default)");

static unsigned long ge1_phys;
module_param(ge1_phys, ulong, 0444);
MODULE_PARM_DESC(ge1_phys, "Physical address of MAC 1's first configuration register (0: the SoC default)");

static int test_regs;
module_param(test_regs, int, 0444);
MODULE_PARM_DESC(test_regs, "Test only: 1 acts on a register block in RAM instead of the MACs");

static struct proc_dir_entry *ethdbg_entry;
static void __iomem *ethdbg_ge0;
static void __iomem *ethdbg_ge1;
static u32 *ethdbg_test_block;
static int ethdbg_mapped;

/* Each read-modify-write of the two registers is atomic against other
 * writers of the entry. */
static DEFINE_SPINLOCK(ethdbg_lock);

/* The SoC's registers are in CPU byte order, hence the raw accessors. */
static void ethdbg_rmw(void __iomem *reg, int on)
{
	u32 v = __raw_readl(reg);

	if (on)
		v |= ETHDBG_FLOW_MASK;
	else
		v &= ~ETHDBG_FLOW_MASK;
	__raw_writel(v, reg);
	(void)__raw_readl(reg); /* read back: the write has reached the MAC */
}

static void ethdbg_flow_set(int on)
{
	spin_lock(&ethdbg_lock);
	ethdbg_rmw(ethdbg_ge0, on);
	ethdbg_rmw(ethdbg_ge1, on);
	spin_unlock(&ethdbg_lock);
}

/* Looks at the first byte only and consumes one byte per call, so "1\n"
 * arrives as "1" and then "\n", which changes nothing. */
static long ethdbg_write_byte(const char __user *buffer, unsigned long count)
{
	char c;

	if (count == 0)
		return 0;
	if (copy_from_user(&c, buffer, 1))
		return -EFAULT;
	if (c == '0')
		ethdbg_flow_set(0);
	else if (c == '1')
		ethdbg_flow_set(1);
	return 1;
}

static void ethdbg_log_regs(void)
{
	u32 ge0, ge1;

	spin_lock(&ethdbg_lock);
	ge0 = __raw_readl(ethdbg_ge0);
	ge1 = __raw_readl(ethdbg_ge1);
	spin_unlock(&ethdbg_lock);
	printk("ATH_GE0_BASE:0x%x\nATH_GE1_BASE:0x%x\n", ge0, ge1);
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(3, 10, 0)

static int ethdbg_callback(struct file *file, const char __user *buffer,
			   unsigned long count, void *data)
{
	return (int)ethdbg_write_byte(buffer, count);
}

/* The values go to the kernel log; the reader gets end of file. */
static int ethdbg_callback2(char *page, char **start, off_t off, int count,
			    int *eof, void *data)
{
	ethdbg_log_regs();
	*eof = 1;
	return 0;
}

static int ethdbg_create_entry(void)
{
	ethdbg_entry = create_proc_entry(ETHDBG_ENTRY, ETHDBG_MODE, NULL);
	if (!ethdbg_entry)
		return -ENOMEM;
	ethdbg_entry->read_proc = ethdbg_callback2;
	ethdbg_entry->write_proc = ethdbg_callback;
	return 0;
}

#else

static ssize_t ethdbg_callback(struct file *file, const char __user *buffer,
			       size_t count, loff_t *pos)
{
	return ethdbg_write_byte(buffer, count);
}

/* The values go to the kernel log; the reader gets end of file. */
static ssize_t ethdbg_callback2(struct file *file, char __user *buffer,
				size_t count, loff_t *pos)
{
	ethdbg_log_regs();
	return 0;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 6, 0)
static const struct file_operations ethdbg_ops = {
	.owner = THIS_MODULE,
	.read = ethdbg_callback2,
	.write = ethdbg_callback,
};
#else
static const struct proc_ops ethdbg_ops = {
	.proc_read = ethdbg_callback2,
	.proc_write = ethdbg_callback,
};
#endif

static int ethdbg_create_entry(void)
{
	ethdbg_entry = proc_create(ETHDBG_ENTRY, ETHDBG_MODE, NULL, &ethdbg_ops);
	return ethdbg_entry ? 0 : -ENOMEM;
}

#endif

static void ethdbg_unmap_regs(void)
{
	if (ethdbg_mapped) {
		if (ethdbg_ge0)
			iounmap(ethdbg_ge0);
		if (ethdbg_ge1)
			iounmap(ethdbg_ge1);
		ethdbg_mapped = 0;
	}
	kfree(ethdbg_test_block);
	ethdbg_test_block = NULL;
	ethdbg_ge0 = NULL;
	ethdbg_ge1 = NULL;
}

static int ethdbg_map_regs(void)
{
	if (test_regs) {
		ethdbg_test_block = kmalloc(2 * sizeof(u32), GFP_KERNEL);
		if (!ethdbg_test_block) {
			printk(KERN_ERR "ethdbg: no memory for the test registers\n");
			return -ENOMEM;
		}
		ethdbg_test_block[0] = ETHDBG_TEST_GE0;
		ethdbg_test_block[1] = ETHDBG_TEST_GE1;
		ethdbg_ge0 = (void __iomem *)&ethdbg_test_block[0];
		ethdbg_ge1 = (void __iomem *)&ethdbg_test_block[1];
		return 0;
	}
	if (ge0_phys || ge1_phys) {
		if (!ge0_phys || !ge1_phys) {
			printk(KERN_ERR "ethdbg: give both ge0_phys and ge1_phys\n");
			return -EINVAL;
		}
		ethdbg_mapped = 1;
		ethdbg_ge0 = ioremap(ge0_phys, sizeof(u32));
		ethdbg_ge1 = ioremap(ge1_phys, sizeof(u32));
		if (!ethdbg_ge0 || !ethdbg_ge1) {
			printk(KERN_ERR "ethdbg: cannot map the MAC registers\n");
			ethdbg_unmap_regs();
			return -ENOMEM;
		}
		return 0;
	}
#if defined(CONFIG_MIPS) && defined(CONFIG_32BIT)
	ethdbg_ge0 = (void __iomem *)ATH_GE0_BASE;
	ethdbg_ge1 = (void __iomem *)ATH_GE1_BASE;
	return 0;
#else
	printk(KERN_ERR "ethdbg: no default register addresses here: give ge0_phys and ge1_phys\n");
	return -EINVAL;
#endif
}

static int __init ethdbg_init(void)
{
	int err = ethdbg_map_regs();

	if (err)
		return err;
	err = ethdbg_create_entry();
	if (err) {
		printk(KERN_ERR "ethdbg: cannot create /proc/" ETHDBG_ENTRY "\n");
		ethdbg_unmap_regs();
		return err;
	}
	return 0;
}

static void __exit ethdbg_exit(void)
{
	if (ethdbg_entry) {
		remove_proc_entry(ETHDBG_ENTRY, NULL);
		ethdbg_entry = NULL;
	}
	ethdbg_unmap_regs();
}

module_init(ethdbg_init);
module_exit(ethdbg_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Ethernet MAC flow control switch at /proc/" ETHDBG_ENTRY);
