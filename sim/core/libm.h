// The few functions of the C maths library that the emulator uses, looked
// up in libm on first use. Most programs a board runs (a shell, /bin/true,
// a register loader) never reach the models' mathematics, and loading libm
// into each of them, and into qz-sim, costs a start more than the rest of
// the library's own set-up. Results are libm's own, to the bit.
#ifndef QZSIM_LIBM_H
#define QZSIM_LIBM_H

namespace qzsim::libm {

double sin(double x);
double cos(double x);
double asin(double x);
double atan2(double y, double x);
double round(double x);
long lround(double x);
double log10(double x);
double pow(double x, double y);
double sqrt(double x);

// round(x) for |x| < 2^31, as an int and without a call: truncation and the
// fraction it drops are both exact, so halves go away from zero as in libm.
inline int round_int(double x) {
    const int i = static_cast<int>(x);
    const double dropped = x - i;
    return i + (dropped >= 0.5) - (dropped <= -0.5);
}

}  // namespace qzsim::libm

#endif
