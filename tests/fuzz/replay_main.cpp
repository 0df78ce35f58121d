// Runs a fuzz target over committed inputs, as libFuzzer runs each input
// once: every file named on the command line, and every file in each
// folder named there. Built with the normal compiler, so a corpus is an
// ordinary test; a crash or an escaped exception fails it, and so does a
// path that is missing or a run that found no input at all.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Named before it runs: the last name printed is the input that crashed.
    std::printf("%s\n", file.c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    int inputs = 0;
    for (int i = 1; i < argc; i++) {
        const std::filesystem::path path = argv[i];
        std::error_code error;
        if (!std::filesystem::is_directory(path, error)) {
            if (!replay(path))
                return 1;
            inputs++;
            continue;
        }
        for (const auto &entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) {
                if (!replay(entry.path()))
                    return 1;
                inputs++;
            }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "%s: no inputs\n", argv[0]);
        return 1;
    }
    std::printf("%d inputs replayed\n", inputs);
    return 0;
}
