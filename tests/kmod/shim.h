/* User-space shim of the kernel calls ethdbg uses (see kmod/standin): the
 * test loads the module, drives its /proc handlers through whatever
 * interface the compiled kernel generation registers, and looks at the
 * registers, the kernel log and the resources the module holds. */
#ifndef ETHDBG_TEST_SHIM_H
#define ETHDBG_TEST_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "Physical" addresses the shim's ioremap maps onto its two registers. */
#define SHIM_GE0_PHYS 0x19000000ul
#define SHIM_GE1_PHYS 0x1a000000ul

/* Forgets everything: registers 0, log empty, no failures armed, module
 * parameters back to 0. */
void shim_reset(void);
void shim_set_params(unsigned long ge0_phys, unsigned long ge1_phys, int test_regs);

int shim_load(void);   /* init_module() */
void shim_unload(void); /* cleanup_module() */

/* One call of the entry's write handler with DATA as the user buffer. */
long shim_write(const char *data, size_t n);
/* One call of the read handler with a COUNT-byte user buffer; *touched
 * tells whether the handler wrote into it, *eof whether it signalled end
 * of file. */
long shim_read(size_t count, int *eof, int *touched);

uint32_t shim_reg(int i);
void shim_set_reg(int i, uint32_t v);
/* The most recent kmalloc'd block (the module's test register block). */
const uint32_t *shim_last_alloc(void);

const char *shim_log(void);
void shim_log_clear(void);

/* Failure switches, each for the next call only. */
void shim_fail_proc_create(void);
void shim_fail_copy_from_user(void);
void shim_fail_ioremap(void);
void shim_fail_kmalloc(void);

/* The created /proc entry. */
int shim_entry_exists(void);
const char *shim_entry_name(void);
unsigned shim_entry_mode(void);
int shim_entry_parent_null(void);
/* Which /proc interface the module used: "create_proc_entry",
 * "proc_create/file_operations" or "proc_create/proc_ops". */
const char *shim_entry_api(void);
/* The interface this build's kernel generation must use (set by the build
 * from the version alone). */
const char *shim_expected_api(void);

int shim_copy_calls(void);
int shim_unlocked_accesses(void); /* register accesses outside the spinlock */
int shim_lock_depth(void);
int shim_allocs_outstanding(void);
int shim_maps_outstanding(void);
const char *shim_license(void);

#ifdef __cplusplus
}
#endif
#endif
