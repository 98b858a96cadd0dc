// MLIP-4 mode of the moment-tensor calculator from C++: the summary it copies,
// a thread count that stays with its own loop, and an allocation failure
// inside the parallel kernel carried out of it.

#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calculators/potential_models/mtp/mlip4/mlip4_model.hpp"
#include "calculators/potential_models/mtp/mtp_calculator.hpp"
#include "calculators/potential_models/mtp/potential_loader.hpp"
#include "core/control.hpp"
#include "support/batch_builder.hpp"
#include "support/temp_file.hpp"

namespace {

// Allocations of this many bytes made inside an OpenMP parallel region fail
// while it is not 0.
std::atomic<std::size_t> g_fail_size{0};

}  // namespace

// Every form below allocates with malloc and releases with free; the compiler
// cannot see that across the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (size == g_fail_size.load() && omp_in_parallel()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Every form that the replaced delete may release comes from malloc too, also
// under a sanitizer that would otherwise serve the nothrow form itself.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using korvane::testing::BatchBuilder;

// A potential file named after the running test.
class TempFile : public korvane::testing::TempFile {
public:
    explicit TempFile(const std::string& text)
        : korvane::testing::TempFile(text, "mlip4_kernel_", ".json") {}
};

const std::string kModel =
    "[\"PairDescriptorPot\", {\"PairDescriptorPot\": {\"species_order\": [1],"
    " \"params\": [0.5, -0.25, 0.125, 1, 1, 1, 1], \"radial_basis\": [\"RadialBasisChebyshev\","
    " {\"basis_size\": 3, \"mindist\": 0.5, \"maxdist\": 2.5}]}, \"mtp_basis\": {\"is_orth\": true,"
    " \"basis_functions\": [[0, 0], [0, 1], [0, 0, 1, 1, 1, 1]]}}]";

BatchBuilder small_batch(int structures) {
    BatchBuilder b;
    for (int s = 0; s < structures; ++s)
        b.add(korvane::testing::cubic_cell(4.0),
              {{0.1, 0.2, 0.3}, {1.3, 0.4, 0.2}, {0.2, 1.5, 1.1 + 0.01 * s}});
    return b;
}

korvane::MtpOptions options_for(const std::string& path, int threads) {
    korvane::MtpOptions o;
    o.species = {1};
    o.potential_path = path;
    o.num_threads = threads;
    return o;
}

TEST(Mlip4Calculator, SummaryOfTheLoadedModel) {
    TempFile file(kModel);
    korvane::OfficialMtpModel model;
    korvane::load_official_mtp_model(model, file.path());
    EXPECT_TRUE(model.is_mlip4);
    ASSERT_TRUE(model.compiled_model && model.compiled_model->impl);
    EXPECT_EQ(model.species_count, 1);
    EXPECT_EQ(model.scaling, 1.0);
    EXPECT_EQ(model.radial_basis_type, "RadialBasisChebyshev");
    EXPECT_EQ(model.min_dist, 0.5);
    EXPECT_EQ(model.max_dist, 2.5);
    EXPECT_EQ(model.radial_basis_size, 3);
    EXPECT_EQ(model.radial_funcs_count, 1);
    EXPECT_EQ(model.alpha_moments_count, 0);
    EXPECT_TRUE(model.alpha_index_basic.empty() && model.alpha_index_times.empty() &&
                model.alpha_moment_mapping.empty() && model.radial_coeffs.empty());
    EXPECT_EQ(model.compiled_model->impl->outputs.size(), 2u);
}

TEST(Mlip4Calculator, ThreadCountStaysWithItsLoop) {
    TempFile file(kModel);
    const int before = omp_get_max_threads();
    korvane::MtpCalculator one(options_for(file.path(), 1));
    const BatchBuilder b = small_batch(4);
    std::vector<double> rows(static_cast<std::size_t>(3 * 4 * one.feature_count()));
    korvane::ComputeControl control;
    one.compute(b.view(), control, rows.data(), one.feature_count());
    EXPECT_EQ(omp_get_max_threads(), before);
    EXPECT_EQ(control.completed(), 4);
    std::vector<double> again(rows.size());
    korvane::MtpCalculator all(options_for(file.path(), 0));
    all.compute(b.view(), control, again.data(), all.feature_count());
    EXPECT_EQ(again, rows);
}

TEST(Mlip4Calculator, AllocationFailureInsideTheKernelIsRethrown) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "needs a parallel region";
    // Leaves of ranks 0 to 4: 35 basic moments and one product node, so the
    // per-atom node buffers have a size nothing else allocates.
    const std::string text =
        "{\"pair_descriptor_pot\": {\"species_order\": [1], \"params\": [1, 1, 1, 1, 1, 1, 1, 1,"
        " 1, 1], \"radial_basis\": [\"RadialBasisChebyshev\", {\"basis_size\": 3, \"mindist\": 0.5,"
        " \"maxdist\": 2.5}]}, \"mtp_basis\": {\"is_orth\": false, \"basis_functions\": [[0, 0],"
        " [0, 1], [0, 2], [0, 3], [0, 4], [0, 0, 1, 1, 1, 1]]}}";
    TempFile file(text);
    korvane::MtpCalculator calc(options_for(file.path(), 2));
    korvane::OfficialMtpModel model;
    korvane::load_official_mtp_model(model, file.path());
    ASSERT_EQ(model.compiled_model->impl->nodes.size(), 36u);
    const BatchBuilder b = small_batch(6);
    std::vector<double> rows(static_cast<std::size_t>(3 * 6 * calc.feature_count()));
    korvane::ComputeControl control;
    g_fail_size = 36 * sizeof(double);
    bool thrown = false;
    try {
        calc.compute(b.view(), control, rows.data(), calc.feature_count());
    } catch (const std::bad_alloc&) {
        thrown = true;
    } catch (...) {
        g_fail_size = 0;
        throw;
    }
    g_fail_size = 0;
    EXPECT_TRUE(thrown);
    // Every structure was started (and counted) by the kernel, not refused before it.
    EXPECT_EQ(control.completed(), 6);
}

}  // namespace
