// The environment a run's figures were measured in, for its result file: the source
// revision of the current directory, the compiler's version, the device HAL library's
// package version and the model file's digest. Nothing goes through a shell: the programs
// run from argument lists and the digest is computed here.
#pragma once

#include <string>

#include "base/report.h"
#include "base/result.h"
#include "bench/bench_result.h"

namespace bench {

// The package of the device HAL library whose version the report gives.
inline constexpr const char* kHalPackage = "libziv-hal";

// The lines of `apt show` output that name a version, as `grep Version` keeps them, taken
// as one trimmed text.
std::string version_lines(const std::string& apt_output);

// md5sum's line for the file, trimmed: the digest, two blanks, the path (a path holding "\",
// a line feed or a carriage return escaped, and the line then marked with a leading "\");
// "" when the file cannot be read.
std::string md5sum_line(const std::string& path);

// In order: "git rev-parse --short HEAD" (its output, "" outside a repository), the compiler's
// version (its failure ends the collection), the HAL package's version, the digest. The file
// refers to `result`, which must outlive it.
base::Result<BenchResultFile, base::Report> collect_result_file(const BenchResult& result,
                                                                const std::string& model_path);

}  // namespace bench
