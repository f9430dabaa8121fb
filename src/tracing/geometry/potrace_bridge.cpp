#include "tracing/geometry/potrace_bridge.h"

#include <cerrno>
#include <climits>
#include <memory>

#include "core/errors.h"
#include "tracing/constants.h"

#ifdef VELKIN_HAVE_POTRACE
#include <atomic>
#include <deque>
#include <mutex>

#include "platform/library.h"
#endif

namespace velkin::tracing::potrace {

namespace detail {

Settings first_settings(double corners, double tolerance) {
    Settings s;
    s.turdsize = 0;
    s.turnpolicy = 4;  // the library's "minority" turn policy
    s.alphamax = corners;
    s.opticurve = tolerance > 0;
    s.opttolerance = tolerance;
    return s;
}

}  // namespace detail

namespace {

const char* const NO_LIBRARY = "mesin potrace tidak tersedia di build ini; pakai mesin contour";

#ifdef VELKIN_HAVE_POTRACE

// What the bridge uses of the library's C interface (API 1.x, stable since
// potrace 1.8), in the layout the library documents. Only the leading
// members the bridge reads or writes are declared where a record goes on:
// those records are always the library's own allocations, never ours.
namespace lib {

// One machine word of bitmap pixels, the leftmost pixel in its highest bit.
using Word = unsigned long;

struct Bitmap {
    int w, h;  // pixels
    int dy;    // words per scan line
    Word* map;
};

// The trace parameters; the record goes on with a progress callback that
// the bridge leaves as the library's default sets it.
struct Param {
    int turdsize;
    int turnpolicy;
    double alphamax;
    int opticurve;
    double opttolerance;
};

struct DPoint {
    double x, y;
};

// One closed curve: n segments; segment i ends at c[i][2]. A corner
// segment runs straight to c[i][1] and on to c[i][2] (c[i][0] unused); any
// other is a cubic with control points c[i][0], c[i][1].
struct Curve {
    int n;
    int* tag;
    DPoint (*c)[3];
};
constexpr int CORNER = 2;

// One path of the result list (further members: the path tree and the
// library's private data).
struct Path {
    int area;
    int sign;
    Curve curve;
    Path* next;
};

struct State {
    int status;  // 0: complete
    Path* plist;
};
constexpr int STATUS_OK = 0;

using ParamDefault = Param* (*)();
using ParamFree = void (*)(Param*);
using Trace = State* (*)(const Param*, const Bitmap*);
using StateFree = void (*)(State*);

}  // namespace lib

// The four entry points of one opened library.
struct Library {
    lib::ParamDefault param_default;
    lib::ParamFree param_free;
    lib::Trace trace;
    lib::StateFree state_free;
};

template <class Fn>
Fn symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(platform::library_symbol(handle, name));
}

// Opens `soname`; no value when it is not there or lacks an entry point.
// A library once opened stays loaded (and its record kept) for the life of
// the process.
const Library* open_soname(const char* soname) {
    static std::mutex mu;
    static std::deque<Library> opened;
    void* h = platform::open_library(soname);
    if (!h) return nullptr;
    const Library lb{symbol<lib::ParamDefault>(h, "potrace_param_default"),
                     symbol<lib::ParamFree>(h, "potrace_param_free"), symbol<lib::Trace>(h, "potrace_trace"),
                     symbol<lib::StateFree>(h, "potrace_state_free")};
    if (!lb.param_default || !lb.param_free || !lb.trace || !lb.state_free) {
        platform::close_library(h);
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mu);
    return &opened.emplace_back(lb);
}

// The library in use; the first call opens the Debian soname.
std::atomic<const Library*>& in_use() {
    static std::atomic<const Library*> current{open_soname(detail::POTRACE_SONAME)};
    return current;
}

const Library* library() { return in_use().load(std::memory_order_acquire); }

// A bitmap of the mask inside a one-pixel unset frame: mask row i is bitmap
// line i + 1, so the library's y runs down the rows like ours.
class Bitmap {
public:
    explicit Bitmap(const raster::Mask& mask) {
        if (mask.width() > INT_MAX - 2 - (int)BITS || mask.height() > INT_MAX - 2)
            throw core::MemoryError("mask too large for the pixel tracer");
        bm_.w = mask.width() + 2;
        bm_.h = mask.height() + 2;
        bm_.dy = (bm_.w + (int)BITS - 1) / (int)BITS;
        words_.assign((std::size_t)bm_.dy * (std::size_t)bm_.h, 0);
        bm_.map = words_.data();
        for (int i = 0; i < mask.height(); ++i) {
            lib::Word* line = words_.data() + (std::size_t)(i + 1) * (std::size_t)bm_.dy;
            for (int j = 0; j < mask.width(); ++j)
                if (mask(i, j)) {
                    const unsigned x = (unsigned)j + 1;
                    line[x / BITS] |= HIBIT >> (x % BITS);
                }
        }
    }
    const lib::Bitmap* get() const { return &bm_; }

private:
    static constexpr unsigned BITS = 8 * sizeof(lib::Word);
    static constexpr lib::Word HIBIT = lib::Word(1) << (BITS - 1);
    lib::Bitmap bm_{};
    std::vector<lib::Word> words_;
};

// A trace result, freed by the library that made it.
class State {
public:
    State() = default;
    State(const Library* lb, lib::State* st) : lb_(lb), st_(st) {}
    State(State&& o) noexcept : lb_(o.lb_), st_(o.st_) { o.st_ = nullptr; }
    State& operator=(State&& o) noexcept {
        if (this != &o) {
            reset();
            lb_ = o.lb_;
            st_ = o.st_;
            o.st_ = nullptr;
        }
        return *this;
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { reset(); }

    const lib::State* get() const { return st_; }

private:
    void reset() {
        if (st_) lb_->state_free(st_);
        st_ = nullptr;
    }
    const Library* lb_ = nullptr;
    lib::State* st_ = nullptr;
};

enum class Outcome { Ok, Failed, OutOfMemory };

Outcome run(const Library& lb, const raster::Mask& mask, const detail::Settings& s, State& out) {
    const auto free_param = [&lb](lib::Param* p) { lb.param_free(p); };
    std::unique_ptr<lib::Param, decltype(free_param)> param(lb.param_default(), free_param);
    if (!param) return Outcome::OutOfMemory;
    param->turdsize = s.turdsize;
    param->turnpolicy = s.turnpolicy;
    param->alphamax = s.alphamax;
    param->opticurve = s.opticurve ? 1 : 0;
    if (s.opttolerance) param->opttolerance = *s.opttolerance;
    const Bitmap bm(mask);
    errno = 0;
    State st(&lb, lb.trace(param.get(), bm.get()));
    if (st.get() && st.get()->status == lib::STATUS_OK) {
        out = std::move(st);
        return Outcome::Ok;
    }
    return errno == ENOMEM ? Outcome::OutOfMemory : Outcome::Failed;
}

Point unframe(const lib::DPoint& p) { return Point{p.x - 1, p.y - 1}; }

std::vector<Subpath> convert(const lib::State& st) {
    std::vector<Subpath> out;
    for (const lib::Path* p = st.plist; p; p = p->next) {
        const lib::Curve& c = p->curve;
        if (c.n <= 0) continue;
        Subpath sp;
        sp.start = unframe(c.c[c.n - 1][2]);
        sp.segs.reserve((std::size_t)c.n);
        for (int i = 0; i < c.n; ++i) {
            if (c.tag[i] == lib::CORNER)
                sp.segs.push_back(Segment::line2(unframe(c.c[i][1]), unframe(c.c[i][2])));
            else
                sp.segs.push_back(Segment::cubic(unframe(c.c[i][0]), unframe(c.c[i][1]), unframe(c.c[i][2])));
        }
        out.push_back(std::move(sp));
    }
    return out;
}

#endif  // VELKIN_HAVE_POTRACE

}  // namespace

namespace detail {

bool open_library(const char* soname) {
#ifdef VELKIN_HAVE_POTRACE
    const Library* lb = open_soname(soname);
    in_use().store(lb, std::memory_order_release);
    return lb != nullptr;
#else
    (void)soname;
    return false;
#endif
}

std::vector<Subpath> trace_mask(const raster::Mask& mask, double corners, double tolerance, bool fail_first,
                                std::vector<Settings>* attempts) {
#ifdef VELKIN_HAVE_POTRACE
    const Library* lb = library();
    if (!lb) throw core::RuntimeError(NO_LIBRARY);
    Settings s = first_settings(corners, tolerance);
    if (attempts) attempts->push_back(s);
    State st;
    Outcome o = fail_first ? Outcome::Failed : run(*lb, mask, s, st);
    if (o == Outcome::OutOfMemory) throw core::MemoryError("out of memory while tracing a region");
    if (o == Outcome::Failed) {
        // One retry without curve optimisation.
        s.opticurve = false;
        s.opttolerance.reset();
        if (attempts) attempts->push_back(s);
        o = run(*lb, mask, s, st);
        if (o == Outcome::OutOfMemory) throw core::MemoryError("out of memory while tracing a region");
        if (o == Outcome::Failed) throw core::RuntimeError("the pixel tracer could not trace the region");
    }
    return convert(*st.get());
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

namespace velkin::tracing {

bool potrace_available() {
#ifdef VELKIN_HAVE_POTRACE
    return potrace::library() != nullptr;
#else
    return false;
#endif
}

}  // namespace velkin::tracing
