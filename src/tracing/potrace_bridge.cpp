/*
 * Traces a region's mask into closed subpaths through the potrace library, or throws a
 * RuntimeError when the build has no such library. The mask is copied into a bitmap with an unset
 * border, traced, and the resulting curves are shifted back by the width of that border. A run
 * that fails for a reason other than memory is repeated once with curve optimisation off before an
 * error is raised. The public trace_mask forwards to the detail one, whose extra arguments force a
 * first failure and record the settings of each attempt.
 */
#include "tracing/potrace_bridge.h"

#include <cerrno>
#include <climits>
#include <memory>

#include "core/errors.h"
#include "tracing/constants.h"

#ifdef VELKIN_HAVE_POTRACE
#include <potracelib.h>
#endif

namespace velkin::tracing::potrace {

namespace detail {

// While this is true, trace_mask throws as if the library were not built in. It is atomic because
// traces may run on several threads.
std::atomic<bool> force_potrace_absent{false};

// A tolerance of 0 switches curve optimisation off altogether.
Settings first_settings(double corners, double tolerance) {
    Settings s;
    // 0 makes the library keep even the smallest paths, so dropping specks is left to the caller.
    s.turdsize = 0;
    s.turnpolicy = 4;  // POTRACE_TURNPOLICY_MINORITY
    s.alphamax = corners;
    s.opticurve = tolerance > 0;
    s.opttolerance = tolerance;
    return s;
}

}  // namespace detail

namespace {

const char* const NO_LIBRARY = "mesin potrace tidak tersedia di build ini; pakai mesin contour";

#ifdef VELKIN_HAVE_POTRACE
static_assert(POTRACE_TURNPOLICY_MINORITY == 4, "turn policy constant of the potrace library changed");

// A bitmap of the mask inside a one-pixel unset frame: mask row i is bitmap
// line i + 1, so the library's y runs down the rows like ours.
class Bitmap {
public:
    explicit Bitmap(const raster::Mask& mask) {
        // The frame adds 2 to the width and rounding up to whole words adds at most BITS - 1 more;
        // the test keeps both sums within int.
        if (mask.width() > INT_MAX - 2 - (int)BITS || mask.height() > INT_MAX - 2)
            throw core::MemoryError("mask too large for the pixel tracer");
        bm_.w = mask.width() + 2;
        bm_.h = mask.height() + 2;
        // Words per line, rounded up: with 64-bit words a mask 63 wide is framed to 65, and (65 +
        // 63) / 64 gives 2.
        bm_.dy = (bm_.w + (int)BITS - 1) / (int)BITS;
        words_.assign((std::size_t)bm_.dy * (std::size_t)bm_.h, 0);
        // The bitmap points into words_, which therefore must keep its size and outlive the trace.
        bm_.map = words_.data();
        for (int i = 0; i < mask.height(); ++i) {
            potrace_word* line = words_.data() + (std::size_t)(i + 1) * bm_.dy;
            for (int j = 0; j < mask.width(); ++j)
                if (mask(i, j)) {
                    // The leftmost pixel is a word's highest bit. With 64-bit words, mask column
                    // 63 becomes x = 64, the top bit of word 1.
                    const unsigned x = (unsigned)j + 1;
                    line[x / BITS] |= HIBIT >> (x % BITS);
                }
        }
    }
    const potrace_bitmap_t* get() const { return &bm_; }

private:
    static constexpr unsigned BITS = 8 * sizeof(potrace_word);
    static constexpr potrace_word HIBIT = potrace_word(1) << (BITS - 1);
    potrace_bitmap_t bm_{};
    std::vector<potrace_word> words_;
};

struct StateFree {
    void operator()(potrace_state_t* st) const { potrace_state_free(st); }
};
struct ParamFree {
    void operator()(potrace_param_t* p) const { potrace_param_free(p); }
};
using State = std::unique_ptr<potrace_state_t, StateFree>;

enum class Outcome { Ok, Failed, OutOfMemory };

// Sets `out` only on Ok; on the other outcomes the caller's state stays as it was.
Outcome run(const raster::Mask& mask, const detail::Settings& s, State& out) {
    std::unique_ptr<potrace_param_t, ParamFree> param(potrace_param_default());
    if (!param) return Outcome::OutOfMemory;
    param->turdsize = s.turdsize;
    param->turnpolicy = s.turnpolicy;
    param->alphamax = s.alphamax;
    param->opticurve = s.opticurve ? 1 : 0;
    // Without a value the library's own default stays in place.
    if (s.opttolerance) param->opttolerance = *s.opttolerance;
    const Bitmap bm(mask);
    // Cleared first, since a stale ENOMEM from an earlier call would turn an ordinary failure into
    // OutOfMemory and prevent the retry.
    errno = 0;
    State st(potrace_trace(param.get(), bm.get()));
    if (st && st->status == POTRACE_STATUS_OK) {
        out = std::move(st);
        return Outcome::Ok;
    }
    return errno == ENOMEM ? Outcome::OutOfMemory : Outcome::Failed;
}

Point unframe(const potrace_dpoint_t& p) { return Point{p.x - 1, p.y - 1}; }

std::vector<Subpath> convert(const potrace_state_t& st) {
    std::vector<Subpath> out;
    for (const potrace_path_t* p = st.plist; p; p = p->next) {
        const potrace_curve_t& c = p->curve;
        if (c.n <= 0) continue;
        Subpath sp;
        // The curve is closed and stores no separate start: it begins where its last segment ends.
        sp.start = unframe(c.c[c.n - 1][2]);
        sp.segs.reserve((std::size_t)c.n);
        for (int i = 0; i < c.n; ++i) {
            // A corner is two straight lines, through the vertex in c[i][1] to the end in c[i][2];
            // its c[i][0] is not used. Other segments use all three points as a cubic.
            if (c.tag[i] == POTRACE_CORNER)
                sp.segs.push_back(Segment::line2(unframe(c.c[i][1]), unframe(c.c[i][2])));
            else
                sp.segs.push_back(Segment::cubic(unframe(c.c[i][0]), unframe(c.c[i][1]), unframe(c.c[i][2])));
        }
        out.push_back(std::move(sp));
    }
    return out;
}
#endif

}  // namespace

namespace detail {

std::vector<Subpath> trace_mask(const raster::Mask& mask, double corners, double tolerance, bool fail_first,
                                std::vector<Settings>* attempts) {
    if (!potrace_available() || force_potrace_absent.load()) throw core::RuntimeError(NO_LIBRARY);
#ifdef VELKIN_HAVE_POTRACE
    Settings s = first_settings(corners, tolerance);
    if (attempts) attempts->push_back(s);
    State st;
    // A forced failure never calls the library, so the retry below is the first real run.
    Outcome o = fail_first ? Outcome::Failed : run(mask, s, st);
    if (o == Outcome::OutOfMemory) throw core::MemoryError("out of memory while tracing a region");
    if (o == Outcome::Failed) {
        // One retry without curve optimisation.
        s.opticurve = false;
        s.opttolerance.reset();
        if (attempts) attempts->push_back(s);
        o = run(mask, s, st);
        if (o == Outcome::OutOfMemory) throw core::MemoryError("out of memory while tracing a region");
        if (o == Outcome::Failed) throw core::RuntimeError("the pixel tracer could not trace the region");
    }
    // st is set here, because each outcome other than Ok has already thrown.
    return convert(*st);
#else
    (void)mask;
    (void)corners;
    (void)tolerance;
    (void)fail_first;
    (void)attempts;
    throw core::RuntimeError(NO_LIBRARY);
#endif
}

}  // namespace detail

std::vector<Subpath> trace_mask(const raster::Mask& mask, double corners, double tolerance) {
    return detail::trace_mask(mask, corners, tolerance, false, nullptr);
}

}  // namespace velkin::tracing::potrace
