#include "decode/colour.h"

#include <lcms2.h>

#include <memory>

namespace morvel::decode {
namespace {

struct ProfileClose {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformFree {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct CurveFree {
  void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using Profile = std::unique_ptr<void, ProfileClose>;

// The decoding curve of an H.273 transfer code, as an ICC parametric curve:
// Y = (aX + b)^g for X >= d, Y = cX below. Curves an 8-bit SDR frame cannot
// carry (PQ, HLG and the like) and unspecified ones take the sRGB curve, so
// that only the primaries are converted.
cmsToneCurve* transfer_curve(uint16_t transfer) {
  auto curve = [](double g, double a, double b, double c, double d) {
    const cmsFloat64Number p[5] = {g, a, b, c, d};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
  };
  auto gamma = [](double g) { return cmsBuildGamma(nullptr, g); };
  switch (transfer) {
    case 1:   // BT.709
    case 6:   // BT.601
    case 14:  // BT.2020, 10 bit
    case 15:  // BT.2020, 12 bit
      return curve(1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081);
    case 4: return gamma(2.2);  // BT.470 System M
    case 5: return gamma(2.8);  // BT.470 System B, G
    case 7: return curve(1 / 0.45, 1 / 1.1115, 0.1115 / 1.1115, 1 / 4.0, 0.0913);  // SMPTE 240M
    case 8: return gamma(1.0);  // linear
    default: return curve(2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045);  // sRGB
  }
}

Profile nclx_profile(const NclxColour& n) {
  // BT.709 primaries are sRGB's; unspecified ones give nothing to convert from.
  if (n.primaries == 1 || n.primaries == 2) return nullptr;
  if (n.white_y <= 0 || n.red_y <= 0 || n.green_y <= 0 || n.blue_y <= 0) return nullptr;
  const cmsCIExyY white{n.white_x, n.white_y, 1.0};
  const cmsCIExyYTRIPLE primaries{{n.red_x, n.red_y, 1.0}, {n.green_x, n.green_y, 1.0}, {n.blue_x, n.blue_y, 1.0}};
  std::unique_ptr<cmsToneCurve, CurveFree> curve(transfer_curve(n.transfer));
  if (!curve) return nullptr;
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return Profile(cmsCreateRGBProfile(&white, &primaries, curves));
}

Profile source_profile(const ColourDescription& colour) {
  if (!colour.icc.empty()) {
    Profile p(cmsOpenProfileFromMem(colour.icc.data(), static_cast<cmsUInt32Number>(colour.icc.size())));
    if (p && cmsGetColorSpace(p.get()) == cmsSigRgbData) return p;
    return nullptr;
  }
  if (colour.nclx) return nclx_profile(*colour.nclx);
  return nullptr;
}

}  // namespace

void to_srgb(std::span<uint8_t> rgb, const ColourDescription& colour) {
  Profile source = source_profile(colour);
  if (!source) return;
  Profile srgb(cmsCreate_sRGBProfile());
  if (!srgb) return;
  std::unique_ptr<void, TransformFree> transform(
      cmsCreateTransform(source.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
  if (!transform) return;
  cmsDoTransform(transform.get(), rgb.data(), rgb.data(), static_cast<cmsUInt32Number>(rgb.size() / 3));
}

}  // namespace morvel::decode
