/*
 * Converts between points of a lens image and directions, and fits the lens's pose, field of view
 * and distortion to measured pairs of both. Directions become unit vectors, and the lens becomes
 * an orthonormal frame whose plane one unit ahead carries the image, so both conversions and the
 * fit's residual share one geometry. The fit repeats a cycle: solve, throw out the position that
 * disagrees most, or once none does, put the least determined parameter back to its nominal value.
 * The result reaches the caller only after the plausibility and residual checks.
 */
#include "calibration_common/lens_model.h"

#include <gio/gio.h>
#include <math.h>

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "calibration_common/significance.h"

namespace {

const gdouble radians_per_degree = G_PI / 180.0;

gdouble to_radians(gdouble degrees)
{
    return degrees * radians_per_degree;
}

struct vector3 {
    gdouble x, y, z;
};

gdouble dot(const vector3 &a, const vector3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

vector3 cross(const vector3 &a, const vector3 &b)
{
    return { a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x };
}

// The axes are x right, y up and z ahead as seen at pan 0: pan 0, tilt 0 gives (0, 0, 1) and pan
// 90, tilt 0 gives (1, 0, 0). The result has unit length, which the dot products against a
// lens_frame rely on.
vector3 direction_vector(gdouble pan, gdouble tilt)
{
    const gdouble p = to_radians(pan), t = to_radians(tilt);
    return { cos(t) * sin(p), sin(t), cos(t) * cos(p) };
}

/* The lens's axis and the image's right and up on the plane in front of it. */
struct lens_frame {
    vector3 ahead, right, up;
};

// Starts from a level right vector that depends on pan alone, so the frame stays defined at tilt
// 90 and -90, where a cross product with the vertical would vanish. Roll then turns right and up
// about the axis: at roll 90, right becomes the old up, and up becomes the old left. The three
// vectors stay perpendicular and of unit length.
lens_frame frame_of(gdouble pan, gdouble tilt, gdouble roll)
{
    const gdouble p = to_radians(pan), q = to_radians(roll);
    const vector3 ahead = direction_vector(pan, tilt);
    const vector3 level = { cos(p), 0.0, -sin(p) };
    const vector3 up = cross(ahead, level);
    const gdouble c = cos(q), s = sin(q);
    return { ahead,
             { c * level.x + s * up.x, c * level.y + s * up.y, c * level.z + s * up.z },
             { c * up.x - s * level.x, c * up.y - s * level.y, c * up.z - s * level.z } };
}

// Between these bounds tan(fov / 2) is positive and finite, so callers can divide by it. NaN fails
// the comparison and counts as unusable.
gboolean usable_fov(gdouble fov)
{
    return fov > 0.0 && fov < 180.0;
}

/* ---- the fit ---- */

/* The parameter vector's entries, all of which a fit may free: the direction always, the rest
 * where the gate lets them. */
enum parameter_index { P_PAN, P_TILT, P_ROLL, P_HFOV, P_K1, P_COUNT };

/* Finite-difference steps (degrees, degrees, degrees, degrees, plain). */
constexpr std::array<gdouble, P_COUNT> difference_step = { 1e-5, 1e-5, 1e-5, 1e-5, 1e-6 };

/* Reweighting rounds per fit, and the change (pixels of RMS) under which they stop. */
constexpr gint reweight_rounds = 8;
constexpr gdouble reweight_settled = 1e-4;
// This caps one reweighting round, so a whole solve takes at most 8 * 50 = 400 iterations.
constexpr gint solver_iterations = 50;
/* Under this smallest eigenvalue of the normal matrix scaled to unit diagonal, the pairs leave some
 * combination of the parameters undetermined. */
constexpr gdouble undetermined_eigenvalue = 1e-9;
/* The plausible range of a fit about its start. */
constexpr gdouble fov_range = 0.10; /* share of the nominal field of view */
constexpr gdouble roll_range = 10.0;
// Unlike the two ranges above, this one is measured from 0 and not from the start's value.
constexpr gdouble k1_range = 0.5;

// PAIRS, SEEN and WEIGHT run in parallel: one index means the same pair in all of them. START,
// ASPECT and PIXELS stay fixed for a whole fit, while FREE loses entries as parameters go back to
// nominal.
struct fit_problem {
    std::vector<lens_pair> pairs;
    std::vector<vector3> seen; /* each pair's direction */
    std::vector<gdouble> weight;
    lens_model start;
    gdouble aspect; /* tan(vfov/2) / tan(hfov/2) */
    gdouble pixels; /* pixels per unit of the plane in front of the lens at the start */
    std::array<bool, P_COUNT> free{};

    // The vertical field of view is no parameter of its own but follows the horizontal one at the
    // start's aspect. With aspect 0.5625, an hfov of 90 gives 2 atan(0.5625) = 58.7 degrees.
    lens_model model_of(const std::array<gdouble, P_COUNT> &p) const
    {
        const gdouble half = to_radians(p[P_HFOV]) / 2.0;
        const gdouble vfov = 2.0 * atan(aspect * tan(half)) / radians_per_degree;
        return { p[P_PAN], p[P_TILT], p[P_ROLL], p[P_HFOV], vfov, p[P_K1] };
    }

    /* Pair I's residual in pixels under MODEL: where its direction meets the plane in front of
     * the lens against where the model's ray of its point does. */
    void residual(const lens_model &model, const lens_frame &frame, size_t i, gdouble *ex,
                  gdouble *ey) const
    {
        const vector3 &d = seen[i];
        const gdouble along = dot(d, frame.ahead);
        // From about 89.4 degrees off the axis (cosine 0.01) the division below would blow up, so
        // a large constant error takes its place. Its length of about 1414 pixels weighs some 2e-6
        // at a loss scale of 2. The negated test sends NaN here too.
        if (!(along > 0.01)) {
            *ex = *ey = 1e3;
            return;
        }
        const gdouble a = pairs[i].x * tan(to_radians(model.hfov) / 2.0);
        const gdouble b = pairs[i].y * tan(to_radians(model.vfov) / 2.0);
        const gdouble s = 1.0 + model.k1 * (a * a + b * b);
        *ex = pixels * (dot(d, frame.right) / along - s * a);
        *ey = pixels * (dot(d, frame.up) / along - s * b);
    }

    void residuals(const std::array<gdouble, P_COUNT> &p, gdouble *out) const
    {
        const lens_model model = model_of(p);
        const lens_frame frame = frame_of(model.pan, model.tilt, model.roll);
        for (size_t i = 0; i < pairs.size(); i++) {
            // The solver squares every entry, so the root makes a pair's squared residual count
            // exactly WEIGHT times.
            const gdouble w = sqrt(weight[i]);
            residual(model, frame, i, &out[2 * i], &out[2 * i + 1]);
            out[2 * i] *= w;
            out[2 * i + 1] *= w;
        }
    }
};

/* The solver's view of the problem: only the free parameters. */
class fit_callback : public cv::LMSolver::Callback {
public:
    // PROBLEM is held by reference, so it must outlive the callback and keep its weights unchanged
    // while the solver runs. FIXED is a copy, so solve may overwrite its own array afterwards.
    fit_callback(const fit_problem &problem, const std::array<gdouble, P_COUNT> &fixed)
        : problem(problem), fixed(fixed)
    {
    }

    // Free parameters are packed in index order, the order in which solve and standing push them,
    // and FIXED supplies the others. With roll fixed, PARAM holds pan, tilt, hfov and k1.
    std::array<gdouble, P_COUNT> expand(const cv::Mat &param) const
    {
        std::array<gdouble, P_COUNT> p = fixed;
        gint k = 0;
        for (gint j = 0; j < P_COUNT; j++)
            if (problem.free[j])
                p[j] = param.at<gdouble>(k++);
        return p;
    }

    // Writes two rows per pair and, when asked, one Jacobian column per free parameter. The
    // columns are central differences, so each costs two more passes over the residuals, with the
    // other parameters held at their current values.
    bool compute(cv::InputArray param_in, cv::OutputArray err_out,
                 cv::OutputArray jacobian_out) const override
    {
        const cv::Mat param = param_in.getMat();
        const gint rows = static_cast<gint>(2 * problem.pairs.size());
        err_out.create(rows, 1, CV_64F);
        cv::Mat err = err_out.getMat();
        const std::array<gdouble, P_COUNT> p = expand(param);
        problem.residuals(p, err.ptr<gdouble>());
        if (!jacobian_out.needed())
            return true;
        jacobian_out.create(rows, param.rows, CV_64F);
        cv::Mat jacobian = jacobian_out.getMat();
        std::vector<gdouble> plus(static_cast<size_t>(rows)), minus(static_cast<size_t>(rows));
        gint column = 0;
        for (gint j = 0; j < P_COUNT; j++) {
            if (!problem.free[j])
                continue;
            std::array<gdouble, P_COUNT> up = p, down = p;
            up[j] += difference_step[j];
            down[j] -= difference_step[j];
            problem.residuals(up, plus.data());
            problem.residuals(down, minus.data());
            for (gint r = 0; r < rows; r++)
                jacobian.at<gdouble>(r, column) = (plus[r] - minus[r]) / (2.0 * difference_step[j]);
            column++;
        }
        return true;
    }

private:
    const fit_problem &problem;
    const std::array<gdouble, P_COUNT> fixed;
};

std::array<gdouble, P_COUNT> parameters_of(const lens_model &m)
{
    return { m.pan, m.tilt, m.roll, m.hfov, m.k1 };
}

/* Each pair's residual length in pixels, unweighted. */
std::vector<gdouble> residual_lengths(const fit_problem &problem,
                                      const std::array<gdouble, P_COUNT> &p)
{
    const lens_model model = problem.model_of(p);
    const lens_frame frame = frame_of(model.pan, model.tilt, model.roll);
    std::vector<gdouble> lengths(problem.pairs.size());
    for (size_t i = 0; i < lengths.size(); i++) {
        gdouble ex = 0, ey = 0;
        problem.residual(model, frame, i, &ex, &ey);
        lengths[i] = hypot(ex, ey);
    }
    return lengths;
}

/* Reweighted solver rounds from P on; FALSE when the solver gives up. */
bool solve(fit_problem &problem, std::array<gdouble, P_COUNT> *p, gdouble loss_scale,
           guint *iterations)
{
    // Weights left by an earlier solve reflect another set of pairs or of free parameters, so each
    // solve starts unweighted.
    std::fill(problem.weight.begin(), problem.weight.end(), 1.0);
    // Starting this high keeps the first round from looking settled.
    gdouble last_rms = G_MAXDOUBLE;
    for (gint round = 0; round < reweight_rounds; round++) {
        auto callback = cv::makePtr<fit_callback>(problem, *p);
        cv::Mat param;
        for (gint j = 0; j < P_COUNT; j++)
            if (problem.free[j])
                param.push_back((*p)[j]);
        try {
            cv::Ptr<cv::LMSolver> solver = cv::LMSolver::create(callback, solver_iterations);
            /* A run that does not converge leaves where it got to, for the checks that follow to
             * judge. */
            const gint used = solver->run(param);
            *iterations += static_cast<guint>(MAX(used, 0));
        } catch (const std::exception &) {
            // OpenCV throws cv::Exception, which derives from std::exception. *P then still holds
            // the values of the last completed round.
            return false;
        }
        *p = callback->expand(param);
        const std::vector<gdouble> lengths = residual_lengths(problem, *p);
        gdouble squares = 0;
        for (size_t i = 0; i < lengths.size(); i++) {
            // At a loss scale of 2, a pair 2 pixels off weighs 1/2 and one 6 pixels off 1 / (1 +
            // 9) = 0.1. These weights serve the next round, and after the last round they serve
            // standing.
            const gdouble u = lengths[i] / loss_scale;
            problem.weight[i] = 1.0 / (1.0 + u * u);
            squares += lengths[i] * lengths[i] * problem.weight[i];
        }
        const gdouble rms = sqrt(squares / static_cast<gdouble>(lengths.size()));
        if (!isfinite(rms))
            return false;
        if (fabs(last_rms - rms) < reweight_settled)
            break;
        last_rms = rms;
    }
    return true;
}

/* How many standard errors each free parameter lies from its nominal value (0 for the fixed
 * ones and when the pairs do not determine it at all), in *ERRORS those standard errors and in
 * *FREEDOM the residual's degrees of freedom. */
std::array<gdouble, P_COUNT> standing(const fit_problem &problem,
                                      const std::array<gdouble, P_COUNT> &p,
                                      std::array<gdouble, P_COUNT> *errors, gint *freedom_out)
{
    std::array<gdouble, P_COUNT> z{};
    errors->fill(0.0);
    *freedom_out = 0;
    auto callback = cv::makePtr<fit_callback>(problem, p);
    cv::Mat param;
    for (gint j = 0; j < P_COUNT; j++)
        if (problem.free[j])
            param.push_back(p[j]);
    cv::Mat err, jacobian;
    callback->compute(param, err, jacobian);
    // Each pair gives two residuals, so a single pair against five free parameters leaves 2 - 5 =
    // -3. Without at least one degree of freedom no variance can be estimated, and all standings
    // and errors stay 0.
    const gint freedom = err.rows - param.rows;
    *freedom_out = freedom;
    if (freedom < 1)
        return z;
    // The residuals here already carry their weights, so outlying pairs hardly inflate the
    // variance. Multiplied by the inverse normal matrix, it gives the covariance of the free
    // parameters.
    const gdouble variance = err.dot(err) / freedom;
    cv::Mat normal = jacobian.t() * jacobian, covariance;
    // With DECOMP_SVD the return value is the ratio of the smallest to the largest singular value,
    // and 0 means singular.
    if (cv::invert(normal, covariance, cv::DECOMP_SVD) == 0.0)
        return z;
    const std::array<gdouble, P_COUNT> nominal = parameters_of(problem.start);
    gint k = 0;
    // The matrices have rows for the free parameters only; COLUMN maps a parameter's index to its
    // row there, for the eigenvector lookup below.
    std::array<gint, P_COUNT> column{};
    for (gint j = 0; j < P_COUNT; j++) {
        if (!problem.free[j])
            continue;
        const gdouble error = sqrt(variance * covariance.at<gdouble>(k, k));
        z[j] = error > 0 ? fabs(p[j] - nominal[j]) / error : 0.0;
        (*errors)[j] = error;
        column[j] = k++;
    }
    /* Pairs that cannot tell some parameters apart (all points at one distance from the centre
     * cannot part field of view from distortion) leave the normal matrix singular, and its
     * pseudo-inverse claims errors far too small.  Scaled to unit diagonal, its smallest
     * eigenvalue shows that; the parameter beyond the direction that leans most into that
     * eigenvector is the one the pairs do not determine. */
    cv::Mat scale(normal.rows, 1, CV_64F);
    // The parameters differ in unit, so raw eigenvalues could not be held against one threshold.
    // The floor avoids dividing by zero for a parameter that moves no residual.
    for (gint i = 0; i < normal.rows; i++)
        scale.at<gdouble>(i) = 1.0 / sqrt(MAX(normal.at<gdouble>(i, i), 1e-300));
    const cv::Mat scaled = normal.mul(scale * scale.t());
    cv::Mat eigenvalues, eigenvectors;
    if (!cv::eigen(scaled, eigenvalues, eigenvectors))
        return z;
    // cv::eigen sorts the eigenvalues in descending order and stores the eigenvectors as rows in
    // that same order, so the last row belongs to the smallest one.
    const gint last = eigenvalues.rows - 1;
    if (eigenvalues.at<gdouble>(last) > undetermined_eigenvalue)
        return z;
    gint leaning = -1;
    for (gint j = P_ROLL; j < P_COUNT; j++)
        if (problem.free[j] &&
            (leaning < 0 || fabs(eigenvectors.at<gdouble>(last, column[j])) >
                                fabs(eigenvectors.at<gdouble>(last, column[leaning]))))
            leaning = j;
    if (leaning >= 0) {
        // A standing of 0 puts this parameter first in line to be fixed by lens_model_fit_within,
        // whatever its pseudo-inverse error claimed.
        z[leaning] = 0.0;
        (*errors)[leaning] = G_MAXDOUBLE;
    }
    return z;
}

/* The position of the pairs that lies furthest off, when its median residual is over the limit
 * and others are left; -1 when every position agrees. */
gint worst_position(const fit_problem &problem, const std::vector<gdouble> &lengths,
                    const std::vector<bool> &kept, gdouble position_disagrees)
{
    std::vector<guint> positions;
    for (size_t i = 0; i < problem.pairs.size(); i++)
        if (kept[i])
            positions.push_back(problem.pairs[i].position);
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    // A lone position has no others to disagree with, so it is not rejected however large its
    // residuals are.
    if (positions.size() < 2)
        return -1;
    gint worst = -1;
    // Starting at the limit means a median must exceed it to count. Positions are visited in
    // ascending order, so among equal medians the lowest position is taken.
    gdouble worst_median = position_disagrees;
    for (guint position : positions) {
        std::vector<gdouble> own;
        for (size_t i = 0; i < lengths.size(); i++)
            if (kept[i] && problem.pairs[i].position == position)
                own.push_back(lengths[i]);
        // A partial sort is enough to place the middle entry. An even count takes the upper of the
        // two middle ones: 1, 2, 5, 9 gives 5.
        std::nth_element(own.begin(), own.begin() + own.size() / 2, own.end());
        if (own[own.size() / 2] > worst_median) {
            worst_median = own[own.size() / 2];
            worst = static_cast<gint>(position);
        }
    }
    return worst;
}

gboolean plausible(const lens_model &fit, const lens_model &start)
{
    // The squared radius of the image's corner, where distortion is strongest. The last condition
    // below keeps r (1 + k1 r^2) rising all the way out there, so that it can be undone. At hfov
    // 90 and vfov 58.7 this is about 1.316, so k1 -0.2 passes with 0.21 and k1 -0.3 fails with
    // -0.18.
    const gdouble corner = pow(tan(to_radians(fit.hfov) / 2.0), 2) +
                           pow(tan(to_radians(fit.vfov) / 2.0), 2);
    return fit.tilt >= -90.0 && fit.tilt <= 90.0 &&
           fabs(fit.hfov - start.hfov) <= fov_range * start.hfov &&
           fabs(fit.roll - start.roll) <= roll_range && fabs(fit.k1) <= k1_range &&
           1.0 + 3.0 * fit.k1 * corner > 0.0;
}

/* The problem of the pairs still KEPT. */
void keep_pairs(const fit_problem &all, const std::vector<bool> &kept, fit_problem *out)
{
    // Only the pair lists and weights are rebuilt. OUT keeps its FREE flags, so a parameter
    // already put back to nominal stays fixed through later rejections.
    out->pairs.clear();
    out->seen.clear();
    for (size_t i = 0; i < all.pairs.size(); i++) {
        if (!kept[i])
            continue;
        out->pairs.push_back(all.pairs[i]);
        out->seen.push_back(all.seen[i]);
    }
    out->weight.assign(out->pairs.size(), 1.0);
}

} // namespace

G_DEFINE_QUARK(lens - fit - error - quark, lens_fit_error)

const lens_fit_limits lens_fit_matched = { 8, 2.0, 3.0, 3.0, 2.0 };
// One pair gives two residuals, just enough for pan and tilt; roll, hfov and k1 then have no
// standing and keep the start's values.
const lens_fit_limits lens_fit_aimed = { 1, 2.0, 3.0, 3.0, 2.0 };

// A 1920 x 1080 image at hfov 90 gives 2 atan(1080 / 1920) = 58.7 degrees.
gdouble lens_square_vfov(gdouble hfov, gdouble width, gdouble height)
{
    return 2.0 * atan(tan(to_radians(hfov) / 2.0) * height / width) / radians_per_degree;
}

gboolean lens_model_pixel_direction(const lens_model *model, gdouble x, gdouble y, gdouble *pan,
                                    gdouble *tilt)
{
    g_assert(model && pan && tilt);
    if (!usable_fov(model->hfov) || !usable_fov(model->vfov))
        return FALSE;
    const lens_frame frame = frame_of(model->pan, model->tilt, model->roll);
    const gdouble a = x * tan(to_radians(model->hfov) / 2.0);
    const gdouble b = y * tan(to_radians(model->vfov) / 2.0);
    const gdouble s = 1.0 + model->k1 * (a * a + b * b);
    const vector3 ray = { frame.ahead.x + s * (a * frame.right.x + b * frame.up.x),
                          frame.ahead.y + s * (a * frame.right.y + b * frame.up.y),
                          frame.ahead.z + s * (a * frame.right.z + b * frame.up.z) };
    // atan2 works on a ray of any length, but asin needs the ratio to it. The clamp catches
    // rounding that would carry the ratio just past 1 and turn the tilt into NaN.
    const gdouble length = sqrt(dot(ray, ray));
    *pan = atan2(ray.x, ray.z) / radians_per_degree;
    *tilt = asin(CLAMP(ray.y / length, -1.0, 1.0)) / radians_per_degree;
    return TRUE;
}

gboolean lens_model_direction_pixel(const lens_model *model, gdouble pan, gdouble tilt, gdouble *x,
                                    gdouble *y)
{
    g_assert(model && x && y);
    if (!usable_fov(model->hfov) || !usable_fov(model->vfov))
        return FALSE;
    const lens_frame frame = frame_of(model->pan, model->tilt, model->roll);
    const vector3 d = direction_vector(pan, tilt);
    const gdouble along = dot(d, frame.ahead);
    // At 0 or below, the direction lies beside or behind the lens and never meets the plane ahead.
    // NaN is refused as well.
    if (!(along > 1e-12))
        return FALSE;
    gdouble a = dot(d, frame.right) / along, b = dot(d, frame.up) / along;
    const gdouble seen = hypot(a, b);
    if (model->k1 != 0.0 && seen > 0.0) {
        /* Undo r -> r (1 + k1 r^2) by Newton's method from the undistorted radius. */
        gdouble r = seen;
        // With k1 0.1 and a seen radius of 1.1, the first step leads from 1.1 to about 1.002,
        // close to the solution 1, since 1 * (1 + 0.1) = 1.1. The count bounds the loop when
        // rounding keeps the step above the threshold.
        for (gint i = 0; i < 30; i++) {
            const gdouble slope = 1.0 + 3.0 * model->k1 * r * r;
            // A negative k1 makes the curve turn back where the slope reaches 0, and no radius can
            // be recovered past that. With k1 -0.2 and a radius of 1.3 the slope is 1 - 0.6 * 1.69
            // = -0.014.
            if (!(slope > 0.0))
                return FALSE;
            const gdouble step = (r * (1.0 + model->k1 * r * r) - seen) / slope;
            r -= step;
            if (fabs(step) < 1e-15)
                break;
        }
        if (!(r > 0.0))
            return FALSE;
        a *= r / seen;
        b *= r / seen;
    }
    *x = a / tan(to_radians(model->hfov) / 2.0);
    *y = b / tan(to_radians(model->vfov) / 2.0);
    return TRUE;
}

gboolean lens_model_fit(const lens_pair *pairs, guint count, const lens_model *start,
                        gdouble half_width_pixels, lens_fit *fit, gboolean *pair_kept,
                        GError **error)
{
    return lens_model_fit_within(pairs, count, &lens_fit_matched, start, half_width_pixels, fit,
                                 pair_kept, error);
}

gboolean lens_model_fit_within(const lens_pair *pairs, guint count, const lens_fit_limits *limits,
                               const lens_model *start, gdouble half_width_pixels, lens_fit *fit,
                               gboolean *pair_kept, GError **error)
{
    g_assert(limits && start && fit);
    // Even limits that ask for 0 pairs need one, so the means taken later do not divide by zero.
    const guint fewest_pairs = MAX(limits->fewest_pairs, 1u);
    if (count < fewest_pairs || !pairs) {
        g_set_error(error, LENS_FIT_ERROR, LENS_FIT_ERROR_TOO_FEW, "%u pairs are too few", count);
        return FALSE;
    }
    if (!usable_fov(start->hfov) || !usable_fov(start->vfov) || !(half_width_pixels > 0)) {
        g_set_error(error, LENS_FIT_ERROR, LENS_FIT_ERROR_TOO_FEW, "no usable field of view");
        return FALSE;
    }
    fit_problem all;
    all.pairs.assign(pairs, pairs + count);
    for (const lens_pair &pair : all.pairs)
        all.seen.push_back(direction_vector(pair.pan, pair.tilt));
    all.start = *start;
    all.aspect = tan(to_radians(start->vfov) / 2.0) / tan(to_radians(start->hfov) / 2.0);
    // Half a width of 960 pixels at hfov 90 makes 960 pixels per unit. The scale stays that of the
    // start, so trying another hfov does not change the unit of the residuals.
    all.pixels = half_width_pixels / tan(to_radians(start->hfov) / 2.0);
    all.free = { true, true, true, true, true };

    std::vector<bool> kept(count, true);
    fit_problem problem = all;
    // Everything is still kept, so this call matters for sizing the weights. ALL never gets any,
    // as it serves only unweighted residuals and as the source of pairs.
    keep_pairs(all, kept, &problem);
    std::array<gdouble, P_COUNT> p = parameters_of(*start);
    guint iterations = 0, rejected = 0;
    std::array<gdouble, P_COUNT> errors{};
    // Every pass rejects a position, fixes a parameter or leaves the loop, so it ends. P carries
    // over from pass to pass as the next solve's first guess.
    for (;;) {
        if (problem.pairs.size() < fewest_pairs) {
            g_set_error(error, LENS_FIT_ERROR, LENS_FIT_ERROR_TOO_FEW,
                        "%u pairs are too few after rejecting %u positions",
                        static_cast<guint>(problem.pairs.size()), rejected);
            return FALSE;
        }
        if (!solve(problem, &p, limits->loss_scale, &iterations)) {
            g_set_error_literal(error, LENS_FIT_ERROR, LENS_FIT_ERROR_SOLVER, "the solver failed");
            return FALSE;
        }
        /* A position that disagrees goes first: it may be what makes a parameter look
         * determined. */
        const gint worst = worst_position(all, residual_lengths(all, p), kept,
                                          limits->position_disagrees);
        if (worst >= 0) {
            for (size_t i = 0; i < count; i++)
                if (all.pairs[i].position == static_cast<guint>(worst))
                    kept[i] = false;
            // The rejected position pulled on this solution, so the rest are solved again before
            // any parameter is judged.
            rejected++;
            keep_pairs(all, kept, &problem);
            continue;
        }
        /* Then the least determined of the parameters beyond the direction, back to nominal. */
        gint freedom = 0;
        // ERRORS is refilled on every pass, so after the loop it belongs to the final set of free
        // parameters.
        const std::array<gdouble, P_COUNT> z = standing(problem, p, &errors, &freedom);
        const gdouble significance = student_t_one_percent(freedom);
        gint weakest = -1;
        // Beginning at P_ROLL leaves pan and tilt free for good, which depends on their coming
        // first in the enum. One parameter goes per pass, because fixing it changes the standing
        // of the others.
        for (gint j = P_ROLL; j < P_COUNT; j++)
            if (problem.free[j] && z[j] < significance && (weakest < 0 || z[j] < z[weakest]))
                weakest = j;
        if (weakest < 0)
            break;
        problem.free[weakest] = false;
        p[weakest] = parameters_of(*start)[weakest];
    }

    const lens_model model = problem.model_of(p);
    if (!plausible(model, *start)) {
        g_set_error(error, LENS_FIT_ERROR, LENS_FIT_ERROR_IMPLAUSIBLE,
                    "the fit left the plausible range (hfov %.3f, roll %.3f, k1 %.4f)", model.hfov,
                    model.roll, model.k1);
        return FALSE;
    }
    const std::vector<gdouble> lengths = residual_lengths(problem, p);
    gdouble squares = 0;
    guint inliers = 0;
    // The RMS covers the inliers alone, so the share of inliers is checked beside it: of 5 pairs,
    // 3 must lie within the limit, as 2 * 2 < 5 fails.
    for (gdouble length : lengths) {
        if (length > limits->pair_inlier)
            continue;
        squares += length * length;
        inliers++;
    }
    const gdouble rms = inliers > 0 ? sqrt(squares / inliers) : G_MAXDOUBLE;
    if (2 * inliers < lengths.size() || rms > limits->rms_limit) {
        g_set_error(error, LENS_FIT_ERROR, LENS_FIT_ERROR_RESIDUAL,
                    "the residual is too large (%u of %u pairs within %.1f pixels, RMS %.2f)",
                    inliers, static_cast<guint>(lengths.size()), limits->pair_inlier, rms);
        return FALSE;
    }

    std::vector<guint> positions;
    for (const lens_pair &pair : problem.pairs)
        positions.push_back(pair.position);
    // std::unique drops only adjacent duplicates, so the positions must be sorted before they are
    // counted below.
    std::sort(positions.begin(), positions.end());
    // Nothing is written to *FIT or PAIR_KEPT before this point, so a failed fit leaves both as
    // they were.
    fit->model = model;
    // The solver may leave pan past a half turn; this wraps it into (-180, 180], so 190 becomes
    // 730 mod 360 - 180 = -170. fmod keeps the sign of its dividend, hence the extra turn in 540.
    fit->model.pan = fmod(model.pan + 540.0, 360.0) - 180.0;
    if (fit->model.pan == -180.0)
        fit->model.pan = 180.0;
    fit->fitted = 0;
    if (problem.free[P_ROLL])
        fit->fitted |= LENS_FIT_ROLL;
    if (problem.free[P_HFOV])
        fit->fitted |= LENS_FIT_HFOV;
    if (problem.free[P_K1])
        fit->fitted |= LENS_FIT_K1;
    fit->rms_pixels = rms;
    fit->pairs = static_cast<guint>(problem.pairs.size());
    fit->positions = static_cast<guint>(std::unique(positions.begin(), positions.end()) -
                                        positions.begin());
    fit->rejected = rejected;
    fit->roll_error = errors[P_ROLL];
    fit->hfov_error = errors[P_HFOV];
    fit->k1_error = errors[P_K1];
    fit->iterations = iterations;
    if (pair_kept)
        for (size_t i = 0; i < count; i++)
            pair_kept[i] = kept[i];
    return TRUE;
}

gchar *lens_fit_parameters_text(guint fitted)
{
    g_autoptr(GPtrArray) names = g_ptr_array_new();
    if (fitted & LENS_FIT_ROLL)
        g_ptr_array_add(names, const_cast<gchar *>("roll"));
    if (fitted & LENS_FIT_HFOV)
        g_ptr_array_add(names, const_cast<gchar *>("hfov"));
    if (fitted & LENS_FIT_K1)
        g_ptr_array_add(names, const_cast<gchar *>("k1"));
    // g_strjoinv reads up to this NULL, and with no names added it returns an empty string. The
    // array only borrows the literals, so it has no free function.
    g_ptr_array_add(names, nullptr);
    return g_strjoinv(";", reinterpret_cast<gchar **>(names->pdata));
}

// NULL names give 0 whatever COUNT says, which lens_store_read_group relies on when the key is
// absent.
guint lens_fit_parameters_parse(const gchar *const *names, gsize count)
{
    guint fitted = 0;
    for (gsize i = 0; i < count && names; i++) {
        if (g_strcmp0(names[i], "roll") == 0)
            fitted |= LENS_FIT_ROLL;
        else if (g_strcmp0(names[i], "hfov") == 0)
            fitted |= LENS_FIT_HFOV;
        else if (g_strcmp0(names[i], "k1") == 0)
            fitted |= LENS_FIT_K1;
    }
    return fitted;
}
