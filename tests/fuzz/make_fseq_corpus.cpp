// Writes the seed inputs of the fseq fuzz target, one of each layout the
// reader takes, with the tests' own writer:
//   g++ -std=c++20 -I../support make_fseq_corpus.cpp -lzstd -lz && ./a.out corpus/fseq
#include "fseq_writer.h"

#include <string>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string folder = argv[1];
    fseq_writer::layout v1, raw, zstd, zlib, sparse;
    v1.major = 1, v1.minor = 0;
    zstd.compression = 1, zstd.zstd_frames_per_block = 2;
    zlib.compression = 2, zlib.variables = {{"mf", "song.mp3"}, {"xy", "other"}};
    sparse.compression = 1, sparse.ranges = {{3, 6}, {40, 3}};
    bool ok = fseq_writer::save(folder + "/v1", fseq_writer::write(v1, 12, 5)) &&
              fseq_writer::save(folder + "/v2_raw", fseq_writer::write(raw, 9, 6)) &&
              fseq_writer::save(folder + "/v2_zstd", fseq_writer::write(zstd, 24, 10)) &&
              fseq_writer::save(folder + "/v2_zlib", fseq_writer::write(zlib, 15, 9)) &&
              fseq_writer::save(folder + "/v2_sparse", fseq_writer::write(sparse, 9, 7));
    // A file cut in its last block.
    auto cut = fseq_writer::write(zstd, 24, 10);
    cut.resize(cut.size() - 5);
    ok = ok && fseq_writer::save(folder + "/v2_zstd_cut", cut);
    return ok ? 0 : 1;
}
