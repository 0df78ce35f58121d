// Physical memory mapping and the VideoCore mailbox property channel.
#pragma once

#include <cstdint>

// Maps `size` bytes of physical memory at `base` through `mem_dev` (the
// whole range, wherever in its page `base` lies); returns a pointer to
// the byte at `base`, or null (after a message).
void *mapmem(uint32_t base, uint32_t size, const char *mem_dev);
// Removes a mapping made by mapmem; always returns null.
void *unmapmem(void *addr, uint32_t size);

// The mailbox device's descriptor, or -1.
int mbox_open(void);
void mbox_close(int file_desc);

// Firmware memory: a handle (0 on failure), its bus address once locked
// (0xFFFFFFFF on failure), and the firmware's answers to unlock/release.
// An allocation or lock whose message the firmware did not take, or
// whose tag it left unanswered, has failed.
unsigned mem_alloc(int file_desc, unsigned size, unsigned align, unsigned flags);
unsigned mem_lock(int file_desc, unsigned handle);
unsigned mem_unlock(int file_desc, unsigned handle);
unsigned mem_free(int file_desc, unsigned handle);

unsigned execute_code(int file_desc, unsigned code, unsigned r0, unsigned r1, unsigned r2, unsigned r3,
                      unsigned r4, unsigned r5);
unsigned execute_qpu(int file_desc, unsigned num_qpus, unsigned control, unsigned noflush, unsigned timeout);
unsigned qpu_enable(int file_desc, unsigned enable);
