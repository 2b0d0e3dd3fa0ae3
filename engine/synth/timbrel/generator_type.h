/*
 * Names the generator numbers as plain integers so that they can index a region's value array
 * directly, as the instrument code does. The numbers are those stored in bank files, so they must
 * not be renumbered; gaps such as 14 and 18 to 20 are numbers without a constant here.
 */
#pragma once
// Generator numbers of the SoundFont 2 enumeration that the library reads.

#include <cstddef>

namespace timbrel::generator_type {

// One more than 60, the closing generator of the enumeration, so each constant below is a valid
// index into an array of this size.
inline constexpr std::size_t count = 61;

inline constexpr int start_addrs_offset = 0;
inline constexpr int end_addrs_offset = 1;
inline constexpr int startloop_addrs_offset = 2;
inline constexpr int endloop_addrs_offset = 3;
// Coarse offsets count in steps of 32768 samples and add to the fine offset of the same address.
inline constexpr int start_addrs_coarse_offset = 4;
inline constexpr int mod_lfo_to_pitch = 5;
inline constexpr int vib_lfo_to_pitch = 6;
inline constexpr int mod_env_to_pitch = 7;
inline constexpr int initial_filter_fc = 8;
inline constexpr int initial_filter_q = 9;
inline constexpr int mod_lfo_to_filter_fc = 10;
inline constexpr int mod_env_to_filter_fc = 11;
inline constexpr int end_addrs_coarse_offset = 12;
inline constexpr int mod_lfo_to_volume = 13;
inline constexpr int chorus_effects_send = 15;
inline constexpr int reverb_effects_send = 16;
inline constexpr int pan = 17;
// Delay, attack, hold, decay and release values are in time cents, 1200 to a doubling: 0 is one
// second and -12000 about a millisecond.
inline constexpr int delay_mod_lfo = 21;
inline constexpr int freq_mod_lfo = 22;
inline constexpr int delay_vib_lfo = 23;
inline constexpr int freq_vib_lfo = 24;
inline constexpr int delay_mod_env = 25;
inline constexpr int attack_mod_env = 26;
inline constexpr int hold_mod_env = 27;
inline constexpr int decay_mod_env = 28;
inline constexpr int sustain_mod_env = 29;
inline constexpr int release_mod_env = 30;
inline constexpr int keynum_to_mod_env_hold = 31;
inline constexpr int keynum_to_mod_env_decay = 32;
inline constexpr int delay_vol_env = 33;
inline constexpr int attack_vol_env = 34;
inline constexpr int hold_vol_env = 35;
inline constexpr int decay_vol_env = 36;
inline constexpr int sustain_vol_env = 37;
inline constexpr int release_vol_env = 38;
inline constexpr int keynum_to_vol_env_hold = 39;
inline constexpr int keynum_to_vol_env_decay = 40;
inline constexpr int instrument = 41;
// Both ranges pack the lowest value in the low byte and the highest in the high byte.
inline constexpr int key_range = 43;
inline constexpr int vel_range = 44;
inline constexpr int startloop_addrs_coarse_offset = 45;
inline constexpr int keynum = 46;
inline constexpr int velocity = 47;
inline constexpr int initial_attenuation = 48;
inline constexpr int endloop_addrs_coarse_offset = 50;
inline constexpr int coarse_tune = 51;
inline constexpr int fine_tune = 52;
inline constexpr int sample_id = 53;
inline constexpr int sample_modes = 54;
inline constexpr int scale_tuning = 56;
inline constexpr int exclusive_class = 57;
inline constexpr int overriding_root_key = 58;

}  // namespace timbrel::generator_type
