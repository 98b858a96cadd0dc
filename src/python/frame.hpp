#pragma once
// The compute frame shared by every entry point that takes a batch: arrays to a
// batch view, the result array, the control, and the work run without the
// interpreter lock. Exceptions propagate to pybind11's translators.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/parallel.hpp"

namespace korvane::python {

namespace py = pybind11;

using Int32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ControlPtr = std::shared_ptr<ComputeControl>;

// The batch of one call, copied into memory the call owns while the lock is
// held: another Python thread may rewrite the caller's arrays once the lock is
// released, and numbers, cells, pbc and offsets decide indices and sizes (the
// positions are copied too, so that a value checked stays the value used).
// Checks dimensions ("invalid StructureBatch array shapes") and lengths
// ("StructureBatch arrays have inconsistent lengths"); values are not read.
class OwnedBatch {
public:
    OwnedBatch(const Int32Array& numbers, const Float64Array& positions, const Float64Array& cells,
               const Int32Array& pbc, const Int64Array& offsets);
    OwnedBatch(const OwnedBatch&) = delete;
    OwnedBatch& operator=(const OwnedBatch&) = delete;

    const StructureBatch& view() const { return view_; }

private:
    std::vector<std::int32_t> numbers_;
    std::vector<double> positions_;
    std::vector<double> cells_;
    std::vector<std::int32_t> pbc_;
    std::vector<std::int64_t> offsets_;
    StructureBatch view_;
};

// A copy of a contiguous array's elements. At least one element is allocated,
// so that an empty array still has a data pointer, as NumPy's do.
template <class T, int Flags>
std::vector<T> copy_elements(const py::array_t<T, Flags>& array) {
    const auto n = static_cast<std::size_t>(array.size());
    std::vector<T> out(n > 0 ? n : 1, T{});
    if (n > 0) std::memcpy(out.data(), array.data(), n * sizeof(T));
    return out;
}

// This call's handle on the caller's control (see ComputeControl), or a fresh
// control owned by this call alone.
ControlPtr resolve_control(const ControlPtr& control);

struct ResultShape {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
};

// Rows written in place by the kernels; `data` is null when the frame could not
// size the result before the work (the work must then fail before writing).
struct ResultView {
    double* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    double* row(std::int64_t r) const { return data + r * cols; }
};

// Refuses a shape that NumPy refuses, with NumPy's own messages, before the
// array is made: a negative dimension ("negative dimensions are not allowed"),
// or an item size times the non-zero dimensions past a signed 64-bit byte count
// ("array is too big; ..."), both ValueError. pybind11 forms the C strides as
// signed products before NumPy sees the shape, so such a shape must not reach
// it.
void check_array_shape(const std::vector<py::ssize_t>& shape, py::ssize_t item_size);

// A new C-ordered array of the given shape holding `values` (results whose
// shape is known only after the work).
template <class T, class Allocator>
py::array_t<T> copy_to_array(const std::vector<T, Allocator>& values,
                             std::vector<py::ssize_t> shape) {
    check_array_shape(shape, static_cast<py::ssize_t>(sizeof(T)));
    py::array_t<T> out(shape);
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// An array of the given shape (C order) that takes over the storage of
// `values`: a large table is handed to Python as it is, not copied on one
// thread into fresh pages.
template <class T, class Allocator>
py::array_t<T> move_to_array(std::vector<T, Allocator>&& values, std::vector<py::ssize_t> shape) {
    if (values.empty()) return copy_to_array(values, std::move(shape));
    check_array_shape(shape, static_cast<py::ssize_t>(sizeof(T)));
    using Storage = std::vector<T, Allocator>;
    auto owner = std::make_unique<Storage>(std::move(values));
    const T* data = owner->data();
    py::capsule base(owner.get(), [](void* p) { delete static_cast<Storage*>(p); });
    owner.release();
    return py::array_t<T>(std::move(shape), data, base);
}

// An uninitialised C-ordered float64 array of the given shape, after
// check_array_shape.
py::array_t<double> make_result_array(const ResultShape& shape);

// Runs `work` with the interpreter lock released; the lock is taken back when
// the scope is left, normally or by an exception.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    py::gil_scoped_release release;
    return std::forward<Work>(work)();
}

// The frame of an entry point returning one float64 array:
//   shape(batch)  -> std::optional<ResultShape>, lock held; nullopt when the
//                    shape is not valid yet (bad options report from the work);
//   work(batch, control, result_view), lock released.
// The result is handed to the work uninitialised: every entry point zeroes it
// itself, after its checks and its control reset, so that nothing slow runs
// before the reset and a cancel that comes during the fill is not cleared.
template <class Shape, class Work>
py::array compute_frame(const Int32Array& numbers, const Float64Array& positions,
                        const Float64Array& cells, const Int32Array& pbc,
                        const Int64Array& offsets, const ControlPtr& control, Shape&& shape,
                        Work&& work) {
    const OwnedBatch owned(numbers, positions, cells, pbc, offsets);
    const StructureBatch& batch = owned.view();
    const std::optional<ResultShape> result_shape = shape(batch);
    py::array_t<double> result;
    ResultView view;
    if (result_shape) {
        result = make_result_array(*result_shape);
        view = ResultView{result.mutable_data(), result_shape->rows, result_shape->cols};
    }
    const ControlPtr token = resolve_control(control);
    without_gil([&] { work(batch, *token, view); });
    if (!result_shape) throw std::logic_error("internal result shape mismatch");
    return std::move(result);
}

}  // namespace korvane::python
