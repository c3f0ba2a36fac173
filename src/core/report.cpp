#include "report.hpp"

namespace plantwright::report {

System close_design(Output& out, Complex loop, System controller) {
    out.print("CONTROL GAIN SELECTION\n\n");
    const Complex v = loop;
    // The real part of -1/v, written as the magnitude condition K L(s) = -1 taken on its real
    // part; the literal form keeps the signs of zeros and the NaN of an infinite imaginary part.
    const double gain = (0.0 * v.imag - v.real) / (v.real * v.real + v.imag * v.imag);
    out.print("\tSELECTED CONTROL GAIN of ", real{gain}, "\n\n");
    controller.gain = gain;
    out.print("Control design routine complete!\n\n");
    out.print("Summary\n-------\n\n");
    out.print("Gain : ", real{controller.gain}, "\n");
    out.print("Poles: ", locations{controller.poles}, "\n");
    out.print("Zeros: ", locations{controller.zeros}, "\n");
    return controller;
}

}  // namespace plantwright::report
