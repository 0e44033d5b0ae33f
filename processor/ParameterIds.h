/*
 * Defines one string constant per host parameter, each a lower-case, underscore-separated ID
 * declared inline constexpr, so several source files can include the header without clashing
 * definitions. createParameterLayout creates the parameters from these constants in the order they
 * appear here. The strings, not the C++ names, are what the host and the saved state use.
 */
#pragma once

// The IDs of the 52 host parameters, in host order. The saved state names values by these IDs and the
// editor binds its controls to them, so they never change.
namespace vimbrel::ids
{
inline constexpr const char* input = "input";
inline constexpr const char* autoInput = "auto_input";
inline constexpr const char* mix = "mix";
// The only switch created as not automatable, so hosts offer no automation lane for it.
inline constexpr const char* lowLatency = "low_latency";
inline constexpr const char* timingShiftOn = "timing_shift_on";
inline constexpr const char* timingShift = "timing_shift";
inline constexpr const char* timingFrequency = "timing_frequency";
inline constexpr const char* bassOn = "bass_on";
inline constexpr const char* bass = "bass";
// A choice parameter: its value is an index into the 24 labels built by bassNoteItems, not a
// frequency.
inline constexpr const char* bassNote = "bass_note";
inline constexpr const char* roundness = "roundness";
inline constexpr const char* loudBassShelf = "loud_bass_shelf";
inline constexpr const char* toneOn = "tone_on";
inline constexpr const char* weight = "weight";
inline constexpr const char* presence = "presence";
inline constexpr const char* air = "air";
inline constexpr const char* liftOn = "lift_on";
inline constexpr const char* lift = "lift";
inline constexpr const char* punch = "punch";
inline constexpr const char* stereoImageOn = "stereo_image_on";
inline constexpr const char* stereoImage = "stereo_image";
inline constexpr const char* gritOn = "grit_on";
inline constexpr const char* grit = "grit";
inline constexpr const char* gritFocus = "grit_focus";
inline constexpr const char* gritFade = "grit_fade";
inline constexpr const char* glueOn = "glue_on";
inline constexpr const char* glueDensity = "glue_density";
inline constexpr const char* glueSpeed = "glue_speed";
inline constexpr const char* glueLowHold = "glue_low_hold";
inline constexpr const char* glueSteadyMids = "glue_steady_mids";
inline constexpr const char* kickOn = "kick_on";
inline constexpr const char* kickThump = "kick_thump";
inline constexpr const char* kickTail = "kick_tail";
inline constexpr const char* bloomOn = "bloom_on";
inline constexpr const char* bloom = "bloom";
inline constexpr const char* bloomCurve = "bloom_curve";
inline constexpr const char* loudOn = "loud_on";
inline constexpr const char* loud = "loud";
inline constexpr const char* loudOpen = "loud_open";
// Displayed as "Auto Level Trim", ranging from -12 to 0 dB.
inline constexpr const char* loudDensityTrim = "loud_density_trim";
inline constexpr const char* pushOn = "push_on";
inline constexpr const char* pushClip = "push_clip";
inline constexpr const char* push = "push";
inline constexpr const char* pushSoftness = "push_softness";
inline constexpr const char* pushSmooth = "push_smooth";
inline constexpr const char* pushAttack = "push_attack";
inline constexpr const char* pushRelease = "push_release";
inline constexpr const char* autoGain = "auto_gain";
inline constexpr const char* output = "output";
// Ranges from -3 to -0.1 in steps of 0.1 and is displayed in dB true peak.
inline constexpr const char* ceiling = "ceiling";
inline constexpr const char* listen = "listen";
// Last in host order and, like low_latency, created as not automatable; it is a float in dB from 0
// to 24 in half-decibel steps.
inline constexpr const char* pushClipping = "push_clipping";
} // namespace vimbrel::ids
