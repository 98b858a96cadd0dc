#pragma once
// Error-free transformations of double sums and products: the rounded result
// and its exact rounding error. They rely on strict IEEE evaluation (no fused
// multiply-add contraction, no fast-math), as the build uses.

namespace korvane {

// s = fl(x + y) and err with x + y = s + err exactly.
inline double two_sum(double x, double y, double& err) {
    const double s = x + y;
    const double bb = s - x;
    err = (x - (s - bb)) + (y - bb);
    return s;
}

// As two_sum, for |x| >= |y| (or x = 0).
inline double quick_two_sum(double x, double y, double& err) {
    const double s = x + y;
    err = y - (s - x);
    return s;
}

// Dekker's split of x into two 26-bit halves, x = hi + lo.
inline void split(double x, double& hi, double& lo) {
    const double t = 134217729.0 * x;
    hi = t - (t - x);
    lo = x - hi;
}

// p = fl(x y) and err with x y = p + err exactly (no overflow in the split).
inline double two_product(double x, double y, double& err) {
    const double p = x * y;
    double xh, xl, yh, yl;
    split(x, xh, xl);
    split(y, yh, yl);
    err = (((xh * yh - p) + xl * yh) + xh * yl) + xl * yl;
    return p;
}

}  // namespace korvane
