// Binary morphology on 0/1 masks: erosion, dilation and opening with a
// structuring element, and the elements the passes build.
//
// A structuring element is a small Mask with odd height and width whose
// origin is its centre cell; non-zero cells belong to it. Semantics follow
// scipy.ndimage.binary_erosion / binary_dilation / binary_opening with
// border_value 0: pixels outside the picture count as not set in both
// erosion and dilation.
// - Erosion: p stays set when p + o is set for every offset o of the element.
// - Dilation: p becomes set when p - o is set for some offset o (the
//   Minkowski sum; for the symmetric elements the passes use, p + o alike).
// - Opening: `iterations` erosions, then `iterations` dilations.
// The work is confined to the bounding box of the set pixels (grown by the
// element's reach for a dilation); outside it the result is 0.
#pragma once

#include <vector>

#include <cmath>

#include "raster/image.h"

namespace velkin::raster {

// The (2 span + 1) x (2 span + 1) element whose cell at offset (dy, dx) is
// set when keep(dy, dx) holds. Throws ValueError for a negative span.
template <class Pred>
Mask structure_from(int span, Pred keep) {
    if (span < 0) throw core::ValueError("negative structuring element span");
    Mask se(2 * span + 1, 2 * span + 1);
    for (int dy = -span; dy <= span; ++dy)
        for (int dx = -span; dx <= span; ++dx)
            se(dy + span, dx + span) = keep(dy, dx) ? 1 : 0;
    return se;
}

// The 3 x 3 cross: the centre and its four edge neighbours (4-connectivity).
Mask structure_cross();
// The full 3 x 3 square (8-connectivity), the passes' `eight`.
Mask structure_square3();
// Cells with dy^2 + dx^2 <= limit, offsets within -span..span: for example
// structure_disc(7, 49) is the 15 x 15 disc of radius 7 and
// structure_disc(2, 5) the 21-cell 5 x 5 square without its corners.
Mask structure_disc(int span, double limit);
// The passes' `disk` of radius r: span = ceil(r), cells with
// dy^2 + dx^2 <= r^2 + 0.5 (5 cells at r = 1, 9 at r = 1.5, 13 at r = 2).
// Throws ValueError for a negative or non-finite r.
Mask structure_disk(double r);

// The bounding box of the non-zero pixels; an empty Box{} when there is none.
Box bounding_box(const Mask& m);
// The number of non-zero pixels.
long long count_set(const Mask& m);

// One run of set cells in a row of a structuring element, as offsets from
// its centre: row dy, columns a .. b.
struct ElementRun {
    int dy, a, b;
};
// The runs of the element's rows in row order. Reflected (every offset
// negated), they are what a dilation reads: output (y, x) is set when row
// y + dy holds a set pixel in columns x + a .. x + b. Throws ValueError for
// an element without a set cell.
std::vector<ElementRun> element_runs(const Mask& se, bool reflect);

// Throw ValueError when the element has an even side or iterations < 1.
Mask binary_erosion(const Mask& m, const Mask& se, int iterations = 1);
Mask binary_dilation(const Mask& m, const Mask& se, int iterations = 1);
Mask binary_opening(const Mask& m, const Mask& se, int iterations = 1);

}  // namespace velkin::raster
