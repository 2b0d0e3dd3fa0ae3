/*
 * Computes one second-order section from filter settings: first the terms the kinds share, then
 * the chosen kind's b and a values, and last the division by a0. It keeps no state, so a changed
 * setting needs a new call.
 */
#include "engine/dsp/biquad.h"

#include <cmath>
#include <numbers>

namespace native_engine::dsp {

BiquadCoefficients biquad_coefficients(FilterKind kind, float frequency, float q, float gain_db,
                                       float rate) {
  // Holds the frequency between 1 Hz and just under half the rate, 23976 Hz at 48000. At half the
  // rate s would be about 0 and the alpha terms would vanish.
  const float f = std::fmin(std::fmax(frequency, 1.0f), 0.5f * rate * 0.999f);
  const float omega = 2.0f * std::numbers::pi_v<float> * f / rate;
  const float s = std::sin(omega);
  const float c = std::cos(omega);
  // Divided by 40, not 20, because peaking and shelf gains come out as a squared: 12 dB gives a of
  // about 2, a gain of about 4.
  const float a = std::pow(10.0f, gain_db / 40.0f);
  // The floor keeps a q of 0 from dividing by zero.
  const float alpha_q = s / (2.0f * std::fmax(q, 0.0001f));
  const float alpha_db = s / (2.0f * std::pow(10.0f, q / 20.0f));
  const float alpha_s = s * 0.5f * std::numbers::sqrt2_v<float>;
  const float shelf = 2.0f * std::sqrt(a) * alpha_s;

  float b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (kind.value) {
    case FilterKind::Lowpass:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2;
      a0 = 1 + alpha_db, a1 = -2 * c, a2 = 1 - alpha_db;
      break;
    case FilterKind::Highpass:
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2;
      a0 = 1 + alpha_db, a1 = -2 * c, a2 = 1 - alpha_db;
      break;
    case FilterKind::Bandpass:
      b0 = alpha_q, b1 = 0, b2 = -alpha_q;
      a0 = 1 + alpha_q, a1 = -2 * c, a2 = 1 - alpha_q;
      break;
    case FilterKind::Lowshelf:
      b0 = a * ((a + 1) - (a - 1) * c + shelf);
      b1 = 2 * a * ((a - 1) - (a + 1) * c);
      b2 = a * ((a + 1) - (a - 1) * c - shelf);
      a0 = (a + 1) + (a - 1) * c + shelf;
      a1 = -2 * ((a - 1) + (a + 1) * c);
      a2 = (a + 1) + (a - 1) * c - shelf;
      break;
    case FilterKind::Highshelf:
      b0 = a * ((a + 1) + (a - 1) * c + shelf);
      b1 = -2 * a * ((a - 1) + (a + 1) * c);
      b2 = a * ((a + 1) + (a - 1) * c - shelf);
      a0 = (a + 1) - (a - 1) * c + shelf;
      a1 = 2 * ((a - 1) - (a + 1) * c);
      a2 = (a + 1) - (a - 1) * c - shelf;
      break;
    case FilterKind::Peaking:
      b0 = 1 + alpha_q * a, b1 = -2 * c, b2 = 1 - alpha_q * a;
      a0 = 1 + alpha_q / a, a1 = -2 * c, a2 = 1 - alpha_q / a;
      break;
    case FilterKind::Notch:
      b0 = 1, b1 = -2 * c, b2 = 1;
      a0 = 1 + alpha_q, a1 = -2 * c, a2 = 1 - alpha_q;
      break;
    case FilterKind::Allpass:
      b0 = 1 - alpha_q, b1 = -2 * c, b2 = 1 + alpha_q;
      a0 = 1 + alpha_q, a1 = -2 * c, a2 = 1 - alpha_q;
      break;
  }
  // section_step has no a0 term, so the division must happen here.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace native_engine::dsp
