// Feeds arbitrary bytes to the NEP model reader as a model file. Format errors
// are the reader's exceptions; anything else (a crash, a sanitizer report, an
// unexpected exception type) is a finding.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "calculators/potential_models/nep/nep_reader.hpp"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/korvane-nep-fuzz-" + std::to_string(getpid()) + ".txt";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(scratch_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        (void)korvane::load_nep_model(scratch_path());
    } catch (const std::invalid_argument&) {
    } catch (const std::overflow_error&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
