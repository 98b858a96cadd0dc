/*
 * Out-of-line parts of the compute frame. The OwnedBatch constructor checks array ranks, then
 * lengths, and only then copies every array and points the batch view at those copies.
 * resolve_control gives each call a ComputeControl object of its own. check_array_shape walks the
 * dimensions the way NumPy does, and make_result_array runs it before allocating the float64
 * result. compute_frame calls these in that order, with the interpreter lock held.
 */
#include "python/frame.hpp"

#include <limits>

namespace korvane::python {

// For example, two structures need offsets of length 3, cells of shape 2×3×3 and pbc of shape 2×3.
// numbers must have as many entries as positions has rows. Ranks are checked before lengths, so a
// wrong rank reports the shape message.
OwnedBatch::OwnedBatch(const Int32Array& numbers, const Float64Array& positions,
                       const Float64Array& cells, const Int32Array& pbc,
                       const Int64Array& offsets) {
    const bool shapes_ok = numbers.ndim() == 1 && positions.ndim() == 2 &&
                           positions.shape(1) == 3 && cells.ndim() == 3 && cells.shape(1) == 3 &&
                           cells.shape(2) == 3 && pbc.ndim() == 2 && pbc.shape(1) == 3 &&
                           offsets.ndim() == 1 && offsets.shape(0) >= 1;
    if (!shapes_ok) throw std::invalid_argument("invalid StructureBatch array shapes");
    const bool lengths_ok = numbers.shape(0) == positions.shape(0) &&
                            offsets.shape(0) == cells.shape(0) + 1 &&
                            offsets.shape(0) == pbc.shape(0) + 1;
    if (!lengths_ok) throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");
    // Copies are made only after both checks pass. The view then points into these vectors, which
    // must not be resized afterwards. Because copy_elements allocates at least one element, the
    // pointers are non-null even for zero atoms.
    numbers_ = copy_elements(numbers);
    positions_ = copy_elements(positions);
    cells_ = copy_elements(cells);
    pbc_ = copy_elements(pbc);
    offsets_ = copy_elements(offsets);
    view_.numbers = numbers_.data();
    view_.positions = positions_.data();
    view_.cells = cells_.data();
    view_.pbc = pbc_.data();
    view_.offsets = offsets_.data();
    // offsets.shape(0) >= 1 was checked, so n_structures is never negative.
    view_.n_structures = static_cast<std::int64_t>(offsets.shape(0)) - 1;
    view_.n_atoms = static_cast<std::int64_t>(numbers.shape(0));
}

ControlPtr resolve_control(const ControlPtr& control) {
    // A caller's control is copy-constructed into a new object, and None gets a
    // default-constructed one.
    return control ? std::make_shared<ComputeControl>(*control) : std::make_shared<ComputeControl>();
}

// The dimensions are taken in order, as NumPy takes them, so that the first
// fault found is the one NumPy would report.
void check_array_shape(const std::vector<py::ssize_t>& shape, py::ssize_t item_size) {
    // Zero dimensions are skipped, but later ones are still checked. For example, {0, -1} still
    // fails on -1. The bound is tested by division before multiplying: with an item size of 8,
    // dims {2^61, 2} fail at once, because 8 > max/2^61 = 3.
    py::ssize_t bytes = item_size;
    for (const py::ssize_t dim : shape) {
        if (dim == 0) continue;
        if (dim < 0) throw std::invalid_argument("negative dimensions are not allowed");
        if (bytes > std::numeric_limits<py::ssize_t>::max() / dim)
            throw std::length_error(
                "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
                "possible size.");
        bytes = bytes * dim;
    }
}

py::array_t<double> make_result_array(const ResultShape& shape) {
    // The int64 rows and cols become signed sizes, so a negative count reaches check_array_shape
    // and is refused there.
    const std::vector<py::ssize_t> dims{static_cast<py::ssize_t>(shape.rows),
                                        static_cast<py::ssize_t>(shape.cols)};
    check_array_shape(dims, static_cast<py::ssize_t>(sizeof(double)));
    return py::array_t<double>(dims);
}

}  // namespace korvane::python
