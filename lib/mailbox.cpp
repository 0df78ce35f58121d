#include "mailbox.h"

#include "platform.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The mailbox driver's one request: read and write, a pointer-sized
// argument (the message pointer), type 100 (the device's major number),
// command 0. That is 0xC0046400 for a 32-bit process; a 64-bit process
// must send 0xC0086400, the number the kernel expects from it.
constexpr unsigned long mbox_property_request = _IOWR(100, 0, char *);
static_assert(sizeof(char *) != 4 || mbox_property_request == 0xC0046400);

constexpr int mbox_major = 100;
constexpr int message_words = 32;

// The firmware's property tags this unit sends.
enum property_tag : uint32_t {
    tag_allocate_memory = 0x3000C,
    tag_lock_memory = 0x3000D,
    tag_unlock_memory = 0x3000E,
    tag_release_memory = 0x3000F,
    tag_execute_code = 0x30010,
    tag_execute_qpu = 0x30011,
    tag_enable_qpu = 0x30012,
};

// Asked on every call: the page size is the system's, not ours to cache.
uintptr_t page_size(sys::platform &os) { return static_cast<uintptr_t>(os.getpagesize()); }

// One exchange with the firmware; a negative descriptor means "open one
// just for this exchange". Returns the ioctl result, or -1 when no
// descriptor could be opened and nothing was sent.
int mbox_property(int file_desc, void *message)
{
    const bool temporary = file_desc < 0;
    if (temporary) {
        file_desc = mbox_open();
        if (file_desc < 0)
            return -1;
    }

    const int result = sys::current().ioctl(file_desc, mbox_property_request, message);
    if (result < 0)
        perror("ioctl_set_msg failed\n");

    if (temporary)
        mbox_close(file_desc);
    return result;
}

constexpr uint32_t response_success = 0x80000000;  // word 1 of a message the firmware took
constexpr uint32_t tag_response = 0x80000000;      // set in a tag's word 4 when answered

struct property_answer {
    int result;      // of the exchange: negative when it failed or never happened
    bool answered;   // the firmware took the message and answered the tag with a value
    uint32_t value;  // first word of the value buffer afterwards
};

// Sends a message holding the one tag `tag` with the `request` values.
// The firmware answers over the values, so `value` is the first request
// value when nothing came back.
template <typename... Values>
property_answer property_call(int file_desc, property_tag tag, Values... request)
{
    // Five header words, at least one value, the end tag.
    static_assert(sizeof...(request) >= 1 && 5 + sizeof...(request) + 1 <= message_words);
    uint32_t message[message_words];
    const uint32_t value_bytes = 4 * sizeof...(request);
    int i = 0;
    message[i++] = 24 + value_bytes;  // total size, end tag included
    message[i++] = 0;                 // process request
    message[i++] = tag;
    message[i++] = value_bytes;       // value buffer size
    message[i++] = value_bytes;       // request indicator (bit 31 clear) and length
    ((message[i++] = request), ...);
    message[i++] = 0;                 // end tag

    const int result = mbox_property(file_desc, message);
    const bool answered = result >= 0 && message[1] == response_success && (message[4] & tag_response) &&
                          (message[4] & ~tag_response) >= 4;
    return {result, answered, message[5]};
}

} // namespace

void *mapmem(uint32_t base, uint32_t size, const char *mem_dev)
{
    sys::platform &os = sys::current();
    const uint32_t offset_mask = static_cast<uint32_t>(page_size(os) - 1);
    const uint32_t page_mask = ~offset_mask;

    const int fd = os.open(mem_dev, O_RDWR | O_SYNC);
    if (fd < 0) {
        perror("Can't open /dev/mem");
        return nullptr;
    }

    // Whole pages from the one holding `base` to the end of the range.
    const uint32_t in_page = base & offset_mask;
    void *mem = os.mmap(nullptr, size_t{size} + in_page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base & page_mask));
    if (mem == MAP_FAILED) {
        perror("mmap error\n");
        os.close(fd);
        return nullptr;
    }

    // The mapping outlives the descriptor.
    os.close(fd);
    return static_cast<uint8_t *>(mem) + in_page;
}

void *unmapmem(void *addr, uint32_t size)
{
    sys::platform &os = sys::current();
    const uintptr_t page_mask = ~(page_size(os) - 1);
    const uintptr_t page = reinterpret_cast<uintptr_t>(addr) & page_mask;
    const size_t in_page = reinterpret_cast<uintptr_t>(addr) - page;

    if (os.munmap(reinterpret_cast<void *>(page), size + in_page) < 0)
        perror("munmap error\n");
    return nullptr;
}

int mbox_open(void)
{
    sys::platform &os = sys::current();
    int file_desc = os.open("/dev/vcio", O_RDONLY);
    if (file_desc >= 0)
        return file_desc;

    // No /dev/vcio: make a private node for the mailbox driver. It lives
    // only until it is open; an open descriptor outlasts its name.
    char filename[64];
    snprintf(filename, sizeof filename, "/tmp/mailbox-%d", static_cast<int>(os.getpid()));
    os.unlink(filename);  // a stale node left by an earlier process of the same id
    if (os.mknod(filename, S_IFCHR | 0600, makedev(mbox_major, 0)) < 0) {
        perror("Failed to create mailbox device\n");
        return -1;
    }

    file_desc = os.open(filename, O_RDONLY);
    if (file_desc < 0) {
        perror("Can't open device file\n");
        os.unlink(filename);
        return -1;
    }
    os.unlink(filename);
    return file_desc;
}

void mbox_close(int file_desc) { sys::current().close(file_desc); }

unsigned mem_alloc(int file_desc, unsigned size, unsigned align, unsigned flags)
{
    const property_answer answer = property_call(file_desc, tag_allocate_memory, size, align, flags);
    return answer.answered ? answer.value : 0;
}

unsigned mem_lock(int file_desc, unsigned handle)
{
    const property_answer answer = property_call(file_desc, tag_lock_memory, handle);
    return answer.answered ? answer.value : 0xFFFFFFFF;
}

unsigned mem_unlock(int file_desc, unsigned handle) { return property_call(file_desc, tag_unlock_memory, handle).value; }

unsigned mem_free(int file_desc, unsigned handle) { return property_call(file_desc, tag_release_memory, handle).value; }

unsigned execute_code(int file_desc, unsigned code, unsigned r0, unsigned r1, unsigned r2, unsigned r3,
                      unsigned r4, unsigned r5)
{
    return property_call(file_desc, tag_execute_code, code, r0, r1, r2, r3, r4, r5).value;
}

unsigned execute_qpu(int file_desc, unsigned num_qpus, unsigned control, unsigned noflush, unsigned timeout)
{
    return property_call(file_desc, tag_execute_qpu, num_qpus, control, noflush, timeout).value;
}

unsigned qpu_enable(int file_desc, unsigned enable) { return property_call(file_desc, tag_enable_qpu, enable).value; }
