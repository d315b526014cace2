/*
 * Fits polynomials by least squares, solves small augmented linear systems in place, and evaluates
 * coefficient vectors. Fit and evaluation both order coefficients lowest power first, so a fit's
 * result can be passed straight to EvaluatePolynomialPoint.
 */
#include "procedures/PolynomialFit.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <set>

std::vector<double> PolynomialFit::FindPolynomialLeastSquaresFit(std::vector<Point>& points, int degree) {
    // Degrees above 30 are refused as well as negative ones.
    if (degree < 0 || degree > 30) return {};
    const int n = degree + 1;
    std::set<double> distinct;
    for (const Point& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
        distinct.insert(p.x);
    }
    // Repeated x values add nothing about the shape; at least degree + 1 distinct ones are needed,
    // e.g. 5 for degree 4.
    if (static_cast<int>(distinct.size()) < n) return {};

    // Raw powers span many orders of magnitude (x^4 of row 1420 is 4e12): each column is scaled to
    // unit norm so that the factorization and its rank test see comparable columns.
    const Eigen::Index m = static_cast<Eigen::Index>(points.size());
    Eigen::MatrixXd v(m, n);
    Eigen::VectorXd y(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        double power = 1.0;
        for (int k = 0; k < n; ++k) {
            v(i, k) = power;
            power *= points[static_cast<size_t>(i)].x;
        }
        y(i) = points[static_cast<size_t>(i)].y;
    }
    Eigen::VectorXd scale(n);
    for (int k = 0; k < n; ++k) {
        scale(k) = v.col(k).norm();
        if (!(scale(k) > 0.0) || !std::isfinite(scale(k))) return {};
        v.col(k) /= scale(k);
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(v);
    // Pivoted QR; a pivot no larger than 1e-13 times the largest counts as zero, and any lost
    // column means no unique fit.
    qr.setThreshold(1e-13);
    if (qr.rank() < n) return {};
    Eigen::VectorXd b = qr.solve(y);
    std::vector<double> coefficients(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        // The system was solved for the scaled columns, so each coefficient is divided by its
        // column's scale to return to raw powers.
        coefficients[static_cast<size_t>(k)] = b(k) / scale(k);
        if (!std::isfinite(coefficients[static_cast<size_t>(k)])) return {};
    }
    return coefficients;
}

bool PolynomialFit::Solve(double* matrix, int degree) {
    if (matrix == nullptr || degree < 0) return false;
    const int n = degree + 1;
    const int w = degree + 2;
    auto at = [&](int row, int column) -> double& { return matrix[row * w + column]; };
    for (int i = 0; i < n * w; ++i) {
        if (!std::isfinite(matrix[i])) return false;
    }
    for (int i = 0; i < n; ++i) {
        int pivot = i;
        for (int j = i + 1; j < n; ++j) {
            if (std::fabs(at(j, i)) > std::fabs(at(pivot, i))) pivot = j;
        }
        // Even the largest remaining entry of the column is zero: the system is singular.
        if (at(pivot, i) == 0.0) return false;
        if (pivot != i) {
            for (int k = 0; k < w; ++k) std::swap(at(i, k), at(pivot, k));
        }
        for (int j = i + 1; j < n; ++j) {
            const double f = at(j, i) / at(i, i);
            at(j, i) = 0.0;
            for (int k = i + 1; k < w; ++k) at(j, k) -= f * at(i, k);
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = at(i, n);
        for (int k = i + 1; k < n; ++k) sum -= at(i, k) * at(k, n);
        const double value = sum / at(i, i);
        if (!std::isfinite(value)) return false;
        // Back substitution leaves the identity in the coefficient part and the solution in the
        // last column.
        for (int k = i; k < n; ++k) at(i, k) = k == i ? 1.0 : 0.0;
        at(i, n) = value;
    }
    return true;
}

double PolynomialFit::EvaluatePolynomialPoint(std::vector<double> coefficients, double x) {
    double sum = 0.0;
    for (size_t i = 0; i < coefficients.size(); ++i)
        sum += coefficients[i] * std::pow(x, static_cast<double>(i));
    return sum;
}
