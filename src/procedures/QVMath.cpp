/*
 * Geometry helpers for the calibration code: plane, line, circle and groove fits, distances from a
 * point to a plane, line, segment or polygon, a point-in-polygon test, and Horner evaluation. The
 * functions share no state and return their results through out parameters. DistanceToPolygon
 * builds on DistanceToVector2D and Length2D, and IsInside uses DistanceToLine to catch points on
 * an edge. The fits from many points report false when the input leaves no unique answer.
 */
#include "yoxa/QVMath.h"

#include <lapacke.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/Log.h"

void QVMath::ToVector(Point3D* a, Point3D* b, Point3D* out) {
    *out = {a->x - b->x, a->y - b->y, a->z - b->z};
}

void QVMath::CrossProduct(Point3D* a, Point3D* b, Point3D* out) {
    *out = {a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
}

// The normal is (p1 - p3) x (p2 - p3) and d places p1 on the plane; the normal is not scaled to
// unit length, and three points on one line give all-zero coefficients.
void QVMath::FitPlane(Point3D* p1, Point3D* p2, Point3D* p3, poly3* out) {
    Point3D u, v, n;
    ToVector(p1, p3, &u);
    ToVector(p2, p3, &v);
    CrossProduct(&u, &v, &n);
    *out = {n.x, n.y, n.z, -(n.x * p1->x + n.y * p1->y + n.z * p1->z)};
}

bool QVMath::FitPlane(std::vector<Point3D>& points, poly3* out) {
    if (points.size() < 3 || out == nullptr) return false;
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const Point3D& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
        centroid += Eigen::Vector3d(p.x, p.y, p.z);
    }
    centroid /= static_cast<double>(points.size());
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Point3D& p : points) {
        Eigen::Vector3d d = Eigen::Vector3d(p.x, p.y, p.z) - centroid;
        scatter += d * d.transpose();
    }
    // The scatter matrix is symmetric: its eigenvalues are real and come sorted, smallest first.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::Vector3d values = solver.eigenvalues();
    // Points on one line leave two directions without spread: no unique plane.
    if (!(values(1) > 1e-12 * values(2))) return false;
    // The eigenvector of the smallest eigenvalue is the direction of least spread, the plane's
    // unit normal; d puts the centroid on the plane.
    const Eigen::Vector3d normal = solver.eigenvectors().col(0);
    *out = {normal(0), normal(1), normal(2), -normal.dot(centroid)};
    YLOG(TRACE) << "Plane " << out->a << "x + " << out->b << "y + " << out->c << "z + " << out->d << " = 0";
    return true;
}

bool QVMath::DistanceToPlane(Point3D* p, poly3* plane, float* out) {
    // The result is signed, positive on the side the normal points to; a zero normal is refused.
    const float norm =
        std::sqrt(static_cast<float>(plane->a * plane->a + plane->b * plane->b + plane->c * plane->c));
    if (norm == 0.0f) return false;
    *out = static_cast<float>((plane->a * p->x + plane->b * p->y + plane->c * p->z + plane->d) /
                              std::sqrt(plane->a * plane->a + plane->b * plane->b + plane->c * plane->c));
    return true;
}

bool QVMath::IsInside(int n, float* xs, float* ys, float px, float py) {
    if (n <= 0) return false;
    Point2D p{px, py};
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        Point2D a{xs[i], ys[i]}, b{xs[j], ys[j]};
        // First the boundary: a point exactly on the line through an edge and within the edge's
        // range counts as inside.
        if (DistanceToLine(&a, &b, &p) != 0.0) continue;
        const bool inX = xs[i] == xs[j] || (px >= std::min(xs[i], xs[j]) && px <= std::max(xs[i], xs[j]));
        const bool inY = ys[i] == ys[j] || (py >= std::min(ys[i], ys[j]) && py <= std::max(ys[i], ys[j]));
        if (inX && inY) return true;
    }
    bool inside = false;
    // Then an even-odd count: each edge that crosses the horizontal through the point to its right
    // toggles the result.
    for (int i = 0, j = n - 1; i < n; j = i++) {
        if ((ys[j] > py) != (ys[i] > py)) {
            const float xc = (py - ys[i]) * (xs[j] - xs[i]) / (ys[j] - ys[i]) + xs[i];
            if (px < xc) inside = !inside;
        }
    }
    return inside;
}

double QVMath::DistanceToLine(Point2D* a, Point2D* b, Point2D* p) {
    // A vertical line uses the horizontal gap directly; otherwise this is the distance to the
    // infinite line through a and b, not to the segment.
    if (a->x == b->x) return std::fabs(p->x - a->x);
    const double dx = b->x - a->x;
    const double dy = b->y - a->y;
    return std::fabs(dy * p->x - dx * p->y + b->x * a->y - b->y * a->x) / std::sqrt(dx * dx + dy * dy);
}

double QVMath::DistanceToPolygon(int n, double* xs, double* ys, double px, double py) {
    // Edges include the closing one from the last vertex back to the first; with n <= 0 the
    // largest double is returned.
    double best = std::numeric_limits<double>::max();
    Point2D p{px, py};
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        Point2D a{xs[i], ys[i]}, b{xs[j], ys[j]};
        best = Min(best, DistanceToVector2D(&a, &b, &p));
    }
    return best;
}

double QVMath::DistanceToVector2D(Point2D* a, Point2D* b, Point2D* p) {
    const double dx = b->x - a->x;
    const double dy = b->y - a->y;
    const double length2 = dx * dx + dy * dy;
    // A repeated vertex makes an edge without length: its distance is the distance to the point.
    if (length2 == 0.0) return Length2D(a, p);
    const double t = (dx * (p->x - a->x) + dy * (p->y - a->y)) / length2;
    // When the foot of the perpendicular falls outside the segment, the nearer endpoint gives the
    // distance.
    if (t < 0.0 || t > 1.0) return std::min(Length2D(p, b), Length2D(p, a));
    Point2D foot{a->x + t * dx, a->y + t * dy};
    return Length2D(&foot, p);
}

double QVMath::Length2D(Point2D* a, Point2D* b) {
    return std::hypot(b->x - a->x, b->y - a->y);
}

double QVMath::Min(double a, double b) {
    return a <= b ? a : b;
}

double QVMath::Horner(std::vector<double> coefficients, double x) {
    double sum = 0.0;
    // Coefficients lowest power first. Example: {1, 2, 3} at x 2 gives (3 * 2 + 2) * 2 + 1 = 17.
    for (size_t i = coefficients.size(); i-- > 0;) sum = sum * x + coefficients[i];
    return sum;
}

void QVMath::FitLine(std::vector<STRUCT_POINT>& points, double& a, double& b, double& c) {
    const double n = static_cast<double>(points.size());
    double mx = 0, mz = 0, mxz = 0, mxx = 0, mzz = 0;
    for (const STRUCT_POINT& p : points) {
        mx += p.x;
        mz += p.z;
        mxz += static_cast<double>(p.x) * p.z;
        mxx += static_cast<double>(p.x) * p.x;
        mzz += static_cast<double>(p.z) * p.z;
    }
    mx /= n;
    mz /= n;
    const double sxz = mxz / n - mx * mz;
    const double sxx = mxx / n - mx * mx;
    const double szz = mzz / n - mz * mz;
    a = -sxz;
    // The regression is taken on the axis with more spread: z on x when szz is not larger, else x
    // on z. Example: (0,0), (1,1), (2,2) give sxx = szz = sxz = 2/3, so a = -2/3, b = 2/3, c = 0.
    if (std::fabs(szz) > std::fabs(sxx)) {
        b = szz;
        std::swap(a, b);
    } else {
        b = sxx;
    }
    c = -(b * mz + a * mx);
    // Normalising to a unit normal lets DistanceToNormLine return the perpendicular distance
    // directly, e.g. 0.707 for (1,0) on the line above.
    const double norm = std::sqrt(a * a + b * b);
    a /= norm;
    b /= norm;
    c /= norm;
}

double QVMath::DistanceToNormLine(STRUCT_POINT p, double a, double b, double c) {
    return std::fabs(a * p.x + b * p.z + c);
}

bool QVMath::CircleFitKasa(std::vector<STRUCT_POINT>& points, double& cx, double& cz, double& r) {
    if (points.size() < 3) return false;
    const double n = static_cast<double>(points.size());
    double mx = 0, mz = 0;
    for (const STRUCT_POINT& p : points) {
        mx += p.x;
        mz += p.z;
    }
    mx /= n;
    mz /= n;
    double sxx = 0, szz = 0, sxz = 0, sxs = 0, szs = 0;
    for (const STRUCT_POINT& p : points) {
        const double dx = p.x - mx;
        const double dz = p.z - mz;
        const double s = dx * dx + dz * dz;
        sxx += dx * dx;
        szz += dz * dz;
        sxz += dx * dz;
        sxs += dx * s;
        szs += dz * s;
    }
    sxx /= n;
    szz /= n;
    sxz /= n;
    sxs /= n;
    szs /= n;
    // Collinear points leave the 2 x 2 moment matrix singular; judged relative to the spread, so that
    // the answer does not depend on the unit of the coordinates.
    const double spread = sxx + szz;
    if (!std::isfinite(spread) || !(spread > 0.0)) return false;
    const double det = sxx * szz - sxz * sxz;
    if (!(det > 1e-8 * spread * spread)) return false;
    // Solve [sxx sxz; sxz szz] (A, B) = (sxs, szs) / 2 through its Cholesky factors.
    const double l11 = std::sqrt(sxx);
    const double l21 = sxz / l11;
    const double l22 = std::sqrt(szz - l21 * l21);
    const double y1 = sxs / l11;
    const double y2 = (szs - y1 * l21) / l22;
    const double b = y2 / l22;
    const double a = (y1 - l21 * b) / l11;
    // Fitting x² + z² = 2Ax + 2Bz + C in centred coordinates gives C = sxx + szz, hence r =
    // sqrt(A² + B² + C). Example: (1,0), (0,1), (-1,0), (0,-1) give zero means and sxs = szs = 0,
    // so centre (0,0) and r 1.
    const double A = a / 2.0;
    const double B = b / 2.0;
    cx = A + mx;
    cz = B + mz;
    r = std::sqrt(A * A + B * B + sxx + szz);
    return std::isfinite(cx) && std::isfinite(cz) && std::isfinite(r);
}

bool QVMath::FitGrooveISO5436TypeA1(std::vector<STRUCT_POINT>& left, std::vector<STRUCT_POINT>& right,
                                    std::vector<STRUCT_POINT>& bottom, double& depth, double& slope,
                                    double& offset, double& halfDepth, double rcond) {
    const size_t m = left.size() + right.size() + bottom.size();
    if (m < 3) return false;
    // Column-major M x 3 design matrix: x, 1, and +1 on the flats / -1 on the bottom.
    std::vector<double> a(m * 3);
    std::vector<double> z(m);
    size_t row = 0;
    auto add = [&](const std::vector<STRUCT_POINT>& part, double sign) {
        for (const STRUCT_POINT& p : part) {
            a[row] = p.x;
            a[m + row] = 1.0;
            a[2 * m + row] = sign;
            z[row] = p.z;
            ++row;
        }
    };
    add(left, 1.0);
    add(right, 1.0);
    add(bottom, -1.0);
    for (size_t i = 0; i < m; ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(z[i])) return false;
    }
    std::vector<lapack_int> pivots(3, 0);
    lapack_int rank = 0;
    const lapack_int rows = static_cast<lapack_int>(m);
    // Pivoted complete orthogonal factorisation; rcond decides which diagonal entries count toward
    // the rank, and the solution overwrites the first three entries of z.
    const lapack_int info = LAPACKE_dgelsy(LAPACK_COL_MAJOR, rows, 3, 1, a.data(), rows, z.data(), rows,
                                           pivots.data(), rcond, &rank);
    // Without both the flats and the bottom (or with all points at one x) the model is not determined:
    // a solution of lower rank would report an arbitrary depth.
    if (info != 0 || rank != 3) return false;
    // The model is z = slope x + offset ± halfDepth: flats at offset + halfDepth, bottom at offset
    // - halfDepth, so depth is positive when the flats lie above the bottom in z.
    slope = z[0];
    offset = z[1];
    halfDepth = z[2];
    depth = 2.0 * halfDepth;
    return true;
}
