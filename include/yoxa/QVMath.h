// Plane, line, circle and polygon geometry exported with libyoxa.so (C++ only). All functions are
// static and keep no state; they may be called from any thread.
#pragma once

#include <vector>

#include "yoxa/yoxa.h"

struct Point2D {
    double x;
    double y;
};

struct Point3D {
    double x;
    double y;
    double z;
};

// The plane a x + b y + c z + d = 0.
struct poly3 {
    double a;
    double b;
    double c;
    double d;
};

class YOXA_EXPORT QVMath {
public:
    // out = a - b.
    static void ToVector(Point3D* a, Point3D* b, Point3D* out);
    // out = a × b.
    static void CrossProduct(Point3D* a, Point3D* b, Point3D* out);
    // The plane through three points; its normal is (p1 - p3) × (p2 - p3), not normalized.
    static void FitPlane(Point3D* p1, Point3D* p2, Point3D* p3, poly3* out);
    // The least-squares plane with a unit normal. False, out untouched, for fewer than three points,
    // non-finite coordinates or points that do not span a plane.
    static bool FitPlane(std::vector<Point3D>& points, poly3* out);
    // Signed distance to the plane; false, out untouched, when the plane has no normal.
    static bool DistanceToPlane(Point3D* p, poly3* plane, float* out);
    // Point in polygon of n vertices; points on the border are inside.
    static bool IsInside(int n, float* xs, float* ys, float px, float py);
    // Distance of p to the infinite line through a and b (|p.x - a.x| for a vertical line; the
    // distance to a when a and b coincide).
    static double DistanceToLine(Point2D* a, Point2D* b, Point2D* p);
    // Smallest distance to the n closed edges; the largest finite double when n is 0.
    static double DistanceToPolygon(int n, double* xs, double* ys, double px, double py);
    // Distance of p to the segment ab (to a when the segment has no length).
    static double DistanceToVector2D(Point2D* a, Point2D* b, Point2D* p);
    static double Length2D(Point2D* a, Point2D* b);
    static double Min(double a, double b);
    // Σ ci x^i by Horner's rule.
    static double Horner(std::vector<double> coefficients, double x);
    // The line a x + b z + c = 0 with a² + b² = 1 through the points (x, z).
    static void FitLine(std::vector<STRUCT_POINT>& points, double& a, double& b, double& c);
    static double DistanceToNormLine(STRUCT_POINT p, double a, double b, double c);
    // Algebraic circle fit over (x, z); false for fewer than three points or collinear points.
    static bool CircleFitKasa(std::vector<STRUCT_POINT>& points, double& cx, double& cz, double& r);
    // Rectangular groove: z = slope x + offset + h s with s = +1 on the flats beside it and -1 on its
    // bottom; depth = 2 h. False unless the least-squares problem has full rank.
    static bool FitGrooveISO5436TypeA1(std::vector<STRUCT_POINT>& left, std::vector<STRUCT_POINT>& right,
                                       std::vector<STRUCT_POINT>& bottom, double& depth, double& slope,
                                       double& offset, double& halfDepth, double rcond);
};
