// Least-squares polynomial fitting for the calibration procedures and the polynomial files they write.
#pragma once

#include <vector>

class PolynomialFit {
public:
    struct Point {
        double x;
        double y;
    };

    // Coefficients c0..c(degree) in raw powers of x (c0 + c1 x + ...), as the calibration files hold
    // them. Empty when the problem has no unique answer: a negative degree, fewer than degree + 1
    // distinct x, a rank-deficient system, or any non-finite input or result.
    std::vector<double> FindPolynomialLeastSquaresFit(std::vector<Point>& points, int degree);

    // Solves the augmented system of degree + 1 rows (degree + 2 values each, row after row) in place
    // by elimination with partial pivoting; the solution is left in the last column. False when a
    // pivot is zero or any value is not finite.
    bool Solve(double* matrix, int degree);

    // Σ ci x^i.
    double EvaluatePolynomialPoint(std::vector<double> coefficients, double x);
};
