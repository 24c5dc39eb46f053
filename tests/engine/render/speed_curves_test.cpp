/*
 * Checks the speed functions that make_speed_fn builds and the output length integrated from them.
 * Four times split the axis into normal speed, a ramp towards the core speed, the core, a ramp
 * back, and normal speed again; the shape turns the position within a ramp into progress from 0 to
 * 1. _integrate_output_duration then sums reciprocal speed over such a function, so half speed
 * doubles the length. The tests share no state.
 */
#include "engine/render/speed_curves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brindo {
namespace {

TEST(SpeedCurve, ShapesClampAndStartAtZero) {
    struct Row {
        const char* name;
        double f;
        double expected;
    };
    const Row rows[] = {
        {"hold", -1.0, 0.0},     {"hold", 0.0, 0.0},     {"hold", 0.999, 0.0},
        {"hold", 1.0, 1.0},      {"hold", 2.0, 1.0},     {"linear", -0.5, 0.0},
        {"linear", 0.3, 0.3},    {"linear", 1.5, 1.0},   {"ease", 0.0, 0.0},
        {"ease", 0.25, 0.15625}, {"ease", 0.5, 0.5},     {"ease", 1.0, 1.0},
        {"easein", 0.0, 0.0},    {"easein", 0.5, 0.75},  {"easein", 1.0, 1.0},
        {"easeout", 0.0, 0.0},   {"easeout", 0.5, 0.25}, {"easeout", 3.0, 1.0},
    };
    for (const Row& row : rows) {
        const auto it = std::find_if(CURVE_SHAPES.begin(), CURVE_SHAPES.end(),
                                     [&](const NamedCurveShape& s) { return s.name == row.name; });
        // Stops the test on a missing name, because the next line dereferences the iterator.
        ASSERT_NE(it, CURVE_SHAPES.end()) << row.name;
        EXPECT_DOUBLE_EQ(it->shape(row.f), row.expected) << row.name << " at " << row.f;
    }
    EXPECT_EQ(DEFAULT_CURVE, "ease");
}

TEST(SpeedCurve, LinearAndEaseExamples) {
    const SpeedFn linear = make_speed_fn(0, 1, 2, 3, 0.5, 1.0, "linear");
    const std::vector<double> at = {0.0, 0.5, 1.0, 2.5, 3.0};
    const std::vector<double> expected = {1.0, 0.75, 0.5, 0.75, 1.0};
    EXPECT_EQ(linear(at), expected);
    for (std::size_t i = 0; i < at.size(); ++i)
        EXPECT_EQ(linear(at[i]), expected[i]);

    // The omitted arguments give normal speed 1.0 and the ease shape. A quarter into the ramp the
    // shape is 3 * 0.25^2 - 2 * 0.25^3 = 0.15625, so the speed is 1 - 0.5 * 0.15625 = 59/64.
    const SpeedFn ease = make_speed_fn(0, 1, 2, 3, 0.5);
    EXPECT_DOUBLE_EQ(ease(0.5), 0.75);
    EXPECT_DOUBLE_EQ(ease(0.25), 59.0 / 64.0);
}

TEST(SpeedCurve, EaseIsSoftAtBothEnds) {
    const SpeedFn ease = make_speed_fn(0, 1, 2, 3, 0.25);
    // The slope at both ends of the transition is near zero, so a small step barely moves.
    EXPECT_NEAR(ease(0.001), 1.0, 1e-5);
    EXPECT_NEAR(ease(0.999), 0.25, 1e-5);
}

TEST(SpeedCurve, ZonesAreHalfOpen) {
    // Hold keeps a ramp at its starting speed until the ramp ends, so each jump shows which zone
    // owns a boundary: 2.0 already belongs to the core, and 4.0 to the normal speed after it.
    const SpeedFn hold = make_speed_fn(1, 2, 3, 4, 0.25, 2.0, "hold");
    struct Row {
        double u;
        double expected;
    };
    const Row rows[] = {{0.5, 2.0},  {1.0, 2.0},  {1.999, 2.0},  {2.0, 0.25}, {2.5, 0.25},
                        {3.0, 0.25}, {3.5, 0.25}, {3.999, 0.25}, {4.0, 2.0},  {9.0, 2.0}};
    for (const Row& row : rows)
        EXPECT_EQ(hold(row.u), row.expected) << row.u;
}

TEST(SpeedCurve, EqualT1AndT2StepsToTheCoreAtT2) {
    // The first ramp is empty here, so u = 1.0 lands directly in the core with no value in
    // between.
    const SpeedFn step = make_speed_fn(1, 1, 2, 3, 0.5, 1.0, "linear");
    EXPECT_EQ(step(0.999), 1.0);
    EXPECT_EQ(step(1.0), 0.5);
}

TEST(SpeedCurve, OverlappingZonesLetTheLaterZoneWin) {
    // t3 before t2: the ramp-up zone is written last and wins over the core.
    const SpeedFn fn = make_speed_fn(0, 2, 1, 3, 0.5, 1.0, "linear");
    EXPECT_DOUBLE_EQ(fn(1.0), 0.5);
    EXPECT_DOUBLE_EQ(fn(2.0), 0.5 + 0.5 * 0.5);
}

TEST(SpeedCurve, UnknownNameFailsWithTheNameInSingleQuotes) {
    try {
        make_speed_fn(0, 1, 2, 3, 0.5, 1.0, "Ease");
        FAIL() << "expected std::out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "'Ease'");
    }
}

TEST(SpeedCurve, FunctionShapeIsUsedWithoutLookup) {
    int calls = 0;
    const SpeedFn fn = make_speed_fn(0, 1, 2, 3, 0.5, 1.0, [&calls](double f) {
        ++calls;
        return f >= 0.5 ? 1.0 : 0.0;
    });
    EXPECT_EQ(fn(0.25), 1.0);
    EXPECT_EQ(fn(0.75), 0.5);
    EXPECT_EQ(fn(1.5), 0.5);  // the core never calls the shape
    EXPECT_EQ(calls, 2);
}

TEST(OutputDuration, TrapezoidOfReciprocalSpeed) {
    const SpeedFn half = make_speed_fn(0, 0, 100, 100, 0.5);
    EXPECT_DOUBLE_EQ(_integrate_output_duration(half, 0.0, 2.0), 4.0);
    // Empty and reversed ranges give zero, not a negative length.
    EXPECT_EQ(_integrate_output_duration(half, 1.0, 1.0), 0.0);
    EXPECT_EQ(_integrate_output_duration(half, 2.0, 1.0), 0.0);

    // A linear ramp from 1.0 to 0.5 over one second: two points give one trapezoid,
    // (1 + 2) / 2 = 1.5; more points approach the exact integral 2 ln 2.
    const SpeedFn ramp = make_speed_fn(0, 1, 5, 6, 0.5, 1.0, "linear");
    // Sample counts below two must give the same result as two, the fewest points that form a
    // trapezoid.
    for (int samples : {0, 1, 2}) {
        EXPECT_DOUBLE_EQ(_integrate_output_duration(ramp, 0.0, 0.999999, samples),
                         (1.0 + 1.0 / ramp(0.999999)) / 2.0 * 0.999999)
            << samples;
    }
    EXPECT_NEAR(_integrate_output_duration(ramp, 0.0, 1.0, 2000), 2.0 * std::log(2.0), 1e-6);
}

TEST(OutputDuration, LinspaceEndsExactly) {
    const std::vector<double> grid = linspace(0.0, 2.4, 25);
    ASSERT_EQ(grid.size(), 25u);
    EXPECT_EQ(grid.front(), 0.0);
    EXPECT_EQ(grid.back(), 2.4);
    // An inner point is index times step; adding the step repeatedly could differ in the last bits
    // and fail this exact comparison.
    EXPECT_EQ(grid[3], 3 * (2.4 / 24));
}

}  // namespace
}  // namespace brindo
