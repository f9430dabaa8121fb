/*
 * Explicitly instantiates Image for four sample types, so even uncalled members get compiled.
 */
#include "raster/image.h"

namespace velkin::raster {
template class Image<std::uint8_t>;
template class Image<float>;
template class Image<double>;
template class Image<std::int32_t>;
}  // namespace velkin::raster
