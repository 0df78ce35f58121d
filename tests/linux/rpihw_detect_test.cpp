// Board detection over cpuinfo texts as boards print them, fed through
// the platform seam.
#include "platform.h"
#include "rpihw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Serves one text as the only readable file; every other service is
// plain Linux. Counts the streams it opens and those closed again.
class cpuinfo_platform final : public sys::platform {
public:
    std::optional<std::string> text;      // none: the file does not exist
    // The default lies beyond every text, so reading then ends with a plain end of file.
    size_t read_error_at = std::string::npos;  // a read from here on fails
    std::vector<std::string> requests;    // path and mode of every fopen
    int closes = 0;

    int open(const char *path, int flags) override { return host().open(path, flags); }
    int close(int fd) override { return host().close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override { return host().ioctl(fd, request, arg); }
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) override
    {
        return host().mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void *addr, size_t length) override { return host().munmap(addr, length); }
    int getpagesize() override { return host().getpagesize(); }
    int mknod(const char *path, mode_t mode, dev_t dev) override { return host().mknod(path, mode, dev); }
    int unlink(const char *path) override { return host().unlink(path); }
    pid_t getpid() override { return host().getpid(); }
    int clock_gettime(clockid_t clock, struct timespec *ts) override { return host().clock_gettime(clock, ts); }
    int usleep(useconds_t usec) override { return host().usleep(usec); }

    FILE *fopen(const char *path, const char *mode) override
    {
        requests.push_back(std::string(path) + " " + mode);
        // The request is already noted at this point, so a failed open still shows in requests,
        // while closes stays as it was.
        if (!text) {
            errno = ENOENT;
            return nullptr;
        }
        // Each open starts again at the beginning of the text, so one object can serve many
        // detections.
        position_ = 0;
        // fopencookie makes a real stdio stream whose reads go to read_text and whose fclose goes
        // to close_text, with this object as the cookie. The object must therefore outlive the
        // stream. The two null entries are the write and seek functions, which the stream does
        // without.
        return fopencookie(this, mode, {&read_text, nullptr, nullptr, &close_text});
    }

private:
    static sys::platform &host() { return sys::linux_platform(); }

    static ssize_t read_text(void *cookie, char *buf, size_t size)
    {
        auto *self = static_cast<cpuinfo_platform *>(cookie);
        // Returning -1 sets the stream's error flag, whereas 0 would mean end of file.
        if (self->position_ >= self->read_error_at) {
            errno = EIO;
            return -1;
        }
        // A read stops short of the error position, so the bytes before it are delivered first.
        // With 10 bytes of text, read_error_at 6 and reads of 4, the results are 4, 2 and then
        // EIO. Without an error position the last read finds n at 0, which is end of file.
        const size_t end = std::min(self->text->size(), self->read_error_at);
        const size_t n = std::min(size, end - self->position_);
        std::memcpy(buf, self->text->data() + self->position_, n);
        self->position_ += n;
        return static_cast<ssize_t>(n);
    }

    static int close_text(void *cookie)
    {
        static_cast<cpuinfo_platform *>(cookie)->closes++;
        return 0;
    }

    size_t position_ = 0;
};

// Puts board_ in place of the current platform for the length of one test and then restores the
// one before it. GoogleTest builds a new fixture for each test, so text, counters and error
// position start fresh.
class RpiHwDetect : public testing::Test {
protected:
    void SetUp() override { previous_ = sys::install(&board_); }
    void TearDown() override { sys::install(previous_); }

    // The row detected from `text`, as an index into the table; -1: none.
    int detect(std::optional<std::string> text)
    {
        board_.text = std::move(text);
        const rpi_hw_t *row = rpi_hw_detect();
        // The subtraction is valid only for a row inside rpi_hw_info. Tests that expect a row made
        // for an unlisted board call rpi_hw_detect themselves.
        return row ? static_cast<int>(row - rpi_hw_info) : -1;
    }

    cpuinfo_platform board_;

private:
    sys::platform *previous_ = nullptr;
};

// A Pi 2 or Pi 3 running a 32-bit kernel: four cores, then the board lines.
std::string quad_core_cpuinfo(const std::string &board_lines)
{
    std::string text;
    for (int cpu = 0; cpu < 4; cpu++)
        text += "processor\t: " + std::to_string(cpu) +
                "\n"
                "model name\t: ARMv7 Processor rev 4 (v7l)\n"
                "BogoMIPS\t: 38.40\n"
                "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt "
                "vfpd32 lpae evtstrm crc32 \n"
                "CPU implementer\t: 0x41\n"
                "CPU architecture: 7\n"
                "CPU variant\t: 0x0\n"
                "CPU part\t: 0xd03\n"
                "CPU revision\t: 4\n"
                "\n";
    // The board lines come last, after four processor blocks that each hold a "CPU revision" line,
    // so the search has to pass over those to reach the board's own.
    return text + "Hardware\t: BCM2835\n" + board_lines;
}

// The revision is pasted in as text and not as a number, so that malformed codes such as "none" or
// "-fffffffe" can be tried as well.
std::string pi3_cpuinfo(const std::string &revision)
{
    return quad_core_cpuinfo("Revision\t: " + revision +
                             "\n"
                             "Serial\t\t: 00000000c2a7f3e1\n"
                             "Model\t\t: Raspberry Pi 3 Model B Rev 1.2\n");
}

// A Pi 1 Model B: one ARMv6 core.
std::string pi1_cpuinfo_with(const std::string &board_lines)
{
    // The processor's "CPU revision" of 7 is also a valid board code, row 5 of the table. Taking
    // that line for the board's would therefore give a wrong board and not just a miss.
    return "processor\t: 0\n"
           "model name\t: ARMv6-compatible processor rev 7 (v6l)\n"
           "BogoMIPS\t: 697.95\n"
           "Features\t: half thumb fastmult vfp edsp java tls \n"
           "CPU implementer\t: 0x41\n"
           "CPU architecture: 7\n"
           "CPU variant\t: 0x0\n"
           "CPU part\t: 0xb76\n"
           "CPU revision\t: 7\n"
           "\n"
           "Hardware\t: BCM2835\n" +
           board_lines;
}

std::string pi1_cpuinfo(const std::string &revision)
{
    return pi1_cpuinfo_with("Revision\t: " + revision +
                            "\n"
                            "Serial\t\t: 000000003b9d46a1\n"
                            "Model\t\t: Raspberry Pi Model B Rev 2\n");
}

// A line of `column` filler characters followed by `tail`: the filler
// puts `tail` where a read of 78 characters cuts the line.
std::string at_column(size_t column, const std::string &tail)
{
    // Columns count from 0, so a first read of 78 characters ends with column 77. "Revision: 2"
    // placed at 67 has its digit at column 77, still in the first read; placed at 68, the digit
    // falls into the second. At 74 the word itself is cut after "Revi".
    return std::string(column, 'x') + tail;
}

struct detect_case {
    const char *what;
    std::string text;
    int row;  // -1: not recognised
};

// A line counts if it contains "Revision" with a capital R, and its code is what follows the first
// ": " on that line, even when the word comes later. A code that matches nothing does not end the
// search; the next such line is tried. Each piece of a line longer than one read is judged as a
// line of its own.
TEST_F(RpiHwDetect, finds_the_first_row_matching_a_revision_line_and_closes_the_file)
{
    // Codes are compared without the maker's digit, bits 16 to 19: a22082 and a02082 become equal,
    // and the earlier row, 29, wins. The warranty bit is ignored too, so 1000002 is found as 2.
    // The overflow cases are chosen to look valid when cut to 32 bits: 100000002 would leave 2,
    // and so would -fffffffe after negation, which is row 0 in both cases.
    const detect_case cases[] = {
        {"pi 3", pi3_cpuinfo("a02082"), 29},
        {"pi 3 by another maker: the earlier row", pi3_cpuinfo("a22082"), 29},
        {"maker bits cleared on both sides", pi3_cpuinfo("a02042"), 27},
        {"old-style code, model B rev 1", pi1_cpuinfo("0002"), 0},
        {"old-style code, model B rev 2", pi1_cpuinfo("000e"), 9},
        {"warranty bit", pi1_cpuinfo("1000002"), 0},
        {"0x prefix", pi1_cpuinfo("0x000e"), 9},
        {"unknown code", pi3_cpuinfo("c03111"), -1},
        {"Pi 4, a BCM2711", pi3_cpuinfo("b03112"), -1},
        {"3 A+", pi3_cpuinfo("9020e0"), 32},
        {"Zero 2 W", pi3_cpuinfo("902120"), 33},
        {"Compute Module 3+", pi3_cpuinfo("a02100"), 34},
        {"3 B rev 1.3", pi3_cpuinfo("a22083"), 35},
        {"3 B rev 1.3 by another maker", pi3_cpuinfo("a02083"), 35},
        {"no hexadecimal digit parses as 0", pi3_cpuinfo("none"), -1},
        {"overflows 32 bits", pi3_cpuinfo("1ffffffff"), -1},
        {"low 32 bits alone would name a board", pi1_cpuinfo("100000002"), -1},
        {"overflows even 64 bits", pi1_cpuinfo("10000000000000002"), -1},
        {"negative", pi1_cpuinfo("-fffffffe"), -1},
        {"only the processor's own revision", pi1_cpuinfo_with("Serial\t\t: 000000003b9d46a1\n"), -1},
        {"no \": \"", pi1_cpuinfo_with("Revision\t:0002\nRevision\t0002\n"), -1},
        {"\": \" counted from the start of the line", pi1_cpuinfo_with("Model\t\t: 000e Revision\n"), 9},
        {"unmatched then matched", pi1_cpuinfo_with("Revision\t: c03111\nRevision\t: 000e\n"), 9},
        {"overflowing then matched", pi1_cpuinfo_with("Revision\t: 1ffffffff\nRevision\t: 0002\n"), 0},
        {"the word split across two reads", pi3_cpuinfo("c03111") + at_column(74, "Revision\t: a02082\n"), -1},
        {"a later piece of a long line is a line of its own",
         pi3_cpuinfo("c03111") + at_column(78, "Revision\t: a02082\n"), 29},
        {"last digit inside the first read", at_column(67, "Revision: 2\n"), 0},
        {"last digit in the second read", at_column(68, "Revision: 2\n"), -1},
        {"empty file", "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One board_ serves the whole table of cases, so the notes of the case before must go or
        // the counts below would add up.
        board_.requests.clear();
        board_.closes = 0;
        EXPECT_EQ(detect(c.text), c.row);
        EXPECT_EQ(board_.requests, std::vector<std::string>{"/proc/cpuinfo r"});
        // The file has to be closed on each way out: after an early match, at the end of the text
        // and when nothing was found.
        EXPECT_EQ(board_.closes, 1);
    }
}

TEST_F(RpiHwDetect, returned_row_carries_the_table_values_not_the_parsed_code)
{
    board_.text = pi3_cpuinfo("a22082");
    const rpi_hw_t *pi3 = rpi_hw_detect();
    ASSERT_NE(pi3, nullptr);
    EXPECT_EQ(pi3->type, 2u);
    // The text said a22082, but the row found is the earlier one, and its own code is what callers
    // get to see.
    EXPECT_EQ(pi3->hwver, 0x00a02082u);
    EXPECT_EQ(pi3->periph_base, 0x3f000000u);
    EXPECT_EQ(pi3->videocore_base, 0xc0000000u);
    EXPECT_STREQ(pi3->desc, "Pi 3");

    board_.text = pi1_cpuinfo("1000002");
    const rpi_hw_t *model_b = rpi_hw_detect();
    ASSERT_NE(model_b, nullptr);
    EXPECT_EQ(model_b->type, 1u);
    // The table's plain code, without the warranty bit that the text carried.
    EXPECT_EQ(model_b->hwver, 0x00000002u);
    EXPECT_EQ(model_b->periph_base, 0x20000000u);
    EXPECT_EQ(model_b->videocore_base, 0x40000000u);
    EXPECT_STREQ(model_b->desc, "Model B");
}

// The board table as the boards' makers number and name them, written
// out here so that a wrong row in the driver's table shows.
struct board_row {
    uint32_t code;
    const char *name;
};
// The order must be that of rpi_hw_info, since one index is used for both. Rows 0 to 23 are the
// first generation (type 1, peripherals at 0x20000000); from row 24 on they are type 2 at
// 0x3f000000. A row inserted before that border moves it, along with the row numbers expected
// throughout these tests.
constexpr board_row known_boards[36] = {
    {0x00000002, "Model B"},        {0x00000003, "Model B"},
    {0x00000004, "Model B"},        {0x00000005, "Model B"},
    {0x00000006, "Model B"},        {0x00000007, "Model A"},
    {0x00000008, "Model A"},        {0x00000009, "Model A"},
    {0x0000000d, "Model B"},        {0x0000000e, "Model B"},
    {0x0000000f, "Model B"},        {0x00000010, "Model B+"},
    {0x00000013, "Model B+"},       {0x00900032, "Model B+"},
    {0x00000011, "Compute Module 1"}, {0x00000014, "Compute Module 1"},
    {0x00900092, "Pi Zero v1.2"},   {0x00900093, "Pi Zero v1.3"},
    {0x00920093, "Pi Zero v1.3"},   {0x009200c1, "Pi Zero W v1.1"},
    {0x009000c1, "Pi Zero W v1.1"}, {0x00000012, "Model A+"},
    {0x00000015, "Model A+"},       {0x00900021, "Model A+"},
    {0x00a01041, "Pi 2"},           {0x00a01040, "Pi 2"},
    {0x00a21041, "Pi 2"},           {0x00a22042, "Pi 2"},
    {0x00a020d3, "Pi 3 B+"},        {0x00a02082, "Pi 3"},
    {0x00a22082, "Pi 3"},           {0x00a020a0, "Compute Module 3/L3"},
    {0x009020e0, "Pi 3 A+"},        {0x00902120, "Pi Zero 2 W"},
    {0x00a02100, "Compute Module 3+"}, {0x00a22083, "Pi 3"},
};

TEST_F(RpiHwDetect, every_row_is_found_by_its_code_except_those_an_earlier_row_shadows)
{
    std::vector<int> shadowed;
    for (int row = 0; row < 36; row++) {
        const board_row &known = known_boards[row];
        char code[16];
        // Eight hexadecimal digits and the terminator are the most a 32-bit code needs, so 16
        // characters suffice. Leading zeros are dropped, so 0x00000002 is fed in as "2".
        std::snprintf(code, sizeof(code), "%x", known.code);
        const int found = detect(pi3_cpuinfo(code));
        ASSERT_GE(found, 0) << code;
        // The first match wins and a code matches its own row at the latest, so the row found can
        // be earlier but not later.
        ASSERT_LE(found, row) << code;
        // A shadowing row must bear the same name, or the board would be reported as another
        // model.
        EXPECT_STREQ(rpi_hw_info[found].desc, known.name) << code;
        if (found != row)
            shadowed.push_back(row);
        // Each row as the table holds it: the code, the name, and the
        // generation's addresses.
        const bool pi1 = row < 24;
        EXPECT_EQ(rpi_hw_info[row].hwver, known.code) << "row " << row;
        EXPECT_STREQ(rpi_hw_info[row].desc, known.name) << "row " << row;
        EXPECT_EQ(rpi_hw_info[row].type, pi1 ? 1u : 2u) << "row " << row;
        EXPECT_EQ(rpi_hw_info[row].periph_base, pi1 ? 0x20000000u : 0x3f000000u) << "row " << row;
        EXPECT_EQ(rpi_hw_info[row].videocore_base, pi1 ? 0x40000000u : 0xc0000000u) << "row " << row;
    }
    // These differ from an earlier row only in the maker's digit: 18 (920093) from 17 (900093), 20
    // (9000c1) from 19 (9200c1), 26 (a21041) from 24 (a01041) and 30 (a22082) from 29 (a02082).
    EXPECT_EQ(shadowed, (std::vector<int>{18, 20, 26, 30}));
}

struct generation_case {
    uint32_t code;
    const char *desc;  // null: refused
    // Refused codes leave these at 0; the test moves on before comparing them.
    uint32_t type = 0, periph_base = 0, videocore_base = 0;
};

// A new-style code has bit 23 set and names its processor in bits 12 to 15: 0 is BCM2835, 1 is
// BCM2836, 2 is BCM2837. So a020f1, with 2 there, gets the second generation's addresses though no
// row lists it, while b03112, with 3, is refused. Old-style codes such as 0016 carry no such field
// and are known only through the table.
TEST_F(RpiHwDetect, an_unlisted_new_style_code_of_a_bcm2835_to_2837_gets_its_generations_row)
{
    const generation_case cases[] = {
        {0x900061, "BCM2835 board, revision 900061", 1, 0x20000000, 0x40000000},  // Compute Module 1, new style
        {0x1a01042, "BCM2836 board, revision 1a01042", 2, 0x3f000000, 0xc0000000},
        {0xa020f1, "BCM2837 board, revision a020f1", 2, 0x3f000000, 0xc0000000},
        {0xb03112, nullptr},  // BCM2711
        {0xc04170, nullptr},  // BCM2712
        {0x9f3000, nullptr},  // processor field 3
        {0x0016, nullptr},    // old style: no processor field
        {0x0001, nullptr},
    };
    for (const generation_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        char code[16];
        std::snprintf(code, sizeof(code), "%x", c.code);
        board_.text = pi3_cpuinfo(code);
        const rpi_hw_t *row = rpi_hw_detect();
        // The same code goes in twice, as cpuinfo text and as a number, and both ways must agree
        // on refusal and on the values.
        const std::optional<rpi_hw_t> described = rpi_hw_describe(c.code);
        if (!c.desc) {
            EXPECT_EQ(row, nullptr);
            EXPECT_FALSE(described);
            continue;
        }
        ASSERT_NE(row, nullptr);
        // The row must have been made for this code; one inside the table would mean that a listed
        // board had matched.
        EXPECT_TRUE(row < std::begin(rpi_hw_info) || row >= std::end(rpi_hw_info)) << "a row of the table";
        EXPECT_STREQ(row->desc, c.desc);
        for (const rpi_hw_t *board : {row, &*described}) {
            // The code is kept whole here, warranty bit included: 1a01042 stays 1a01042, in the
            // description as well.
            EXPECT_EQ(board->hwver, c.code);
            EXPECT_EQ(board->type, c.type);
            EXPECT_EQ(board->periph_base, c.periph_base);
            EXPECT_EQ(board->videocore_base, c.videocore_base);
        }
        // Detecting the same board again must give the same address, so a caller may keep the
        // pointer across later calls.
        EXPECT_EQ(rpi_hw_detect(), row) << "one row per board for the life of the process";
    }
}

TEST_F(RpiHwDetect, missing_file_means_no_board)
{
    EXPECT_EQ(detect(std::nullopt), -1);
    EXPECT_EQ(board_.requests, std::vector<std::string>{"/proc/cpuinfo r"});
    // The open failed, so there is no stream to close.
    EXPECT_EQ(board_.closes, 0);
}

TEST_F(RpiHwDetect, read_error_ends_the_search_and_closes_the_file)
{
    const std::string unmatched = pi1_cpuinfo_with("Revision\t: c03111\n");
    // The error falls exactly between the two revision lines. The second, 0002, would be row 0, so
    // -1 shows that nothing past the error was used.
    board_.read_error_at = unmatched.size();
    EXPECT_EQ(detect(unmatched + "Revision\t: 0002\n"), -1);
    EXPECT_EQ(board_.closes, 1);
}

} // namespace
