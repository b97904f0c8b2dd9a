/*
 * Sets the default card's "Master" control through ALSA's simple mixer interface. Each call opens
 * its own mixer, which the owning pointer closes on every return after that, and maps percent to a
 * 16-bit level and then to the control's own range. Failing to open or load the mixer, or to find
 * a usable control, sets a flag that turns later calls into no-ops for the rest of the run.
 */
#include "sysvolume.h"

#include <memory>

#include <QtGlobal>
#include <alsa/asoundlib.h>

namespace {

struct MixerClose {
  void operator()(snd_mixer_t* m) const { snd_mixer_close(m); }
};
using Mixer = std::unique_ptr<snd_mixer_t, MixerClose>;

constexpr int kLevelMax = 65535;

// Once the machine has shown it has no mixer, stop asking: alsa-lib would
// print its complaint on every slider move.
bool g_no_mixer = false;

void report_no_mixer(const char* why) {
  g_no_mixer = true;
  qDebug("set_audio_volume: no sound card mixer (%s); the volume control does nothing", why);
}

}  // namespace

int volume_level(int percent) { return static_cast<int>(static_cast<float>(percent) / 100.0f * kLevelMax); }

void set_audio_volume(int percent) {
  if (g_no_mixer) return;
  const int level = volume_level(qBound(0, percent, 100));

  snd_mixer_t* raw = nullptr;
  if (snd_mixer_open(&raw, 0) < 0) return report_no_mixer("open");
  Mixer mixer(raw);
  if (snd_mixer_attach(raw, "default") < 0 || snd_mixer_selem_register(raw, nullptr, nullptr) < 0 ||
      snd_mixer_load(raw) < 0)
    return report_no_mixer("default card");

  snd_mixer_selem_id_t* sid = nullptr;
  snd_mixer_selem_id_alloca(&sid);
  snd_mixer_selem_id_set_index(sid, 0);
  snd_mixer_selem_id_set_name(sid, "Master");
  snd_mixer_elem_t* master = snd_mixer_find_selem(raw, sid);
  if (!master || !snd_mixer_selem_has_playback_volume(master)) return report_no_mixer("no Master control");

  long min = 0, max = 0, current = 0;
  // An empty range leaves nothing to scale to. Unlike the failures above, this one is not
  // remembered, so the next call tries again.
  if (snd_mixer_selem_get_playback_volume_range(master, &min, &max) < 0 || max <= min) return;
  // Only a control whose volume can be read is changed.
  if (snd_mixer_selem_get_playback_volume(master, SND_MIXER_SCHN_FRONT_LEFT, &current) < 0) return;
  // With a range of 0 to 87, level 32767 gives 32767 * 87 / 65535 = 43, rounded down. The product
  // is formed in long long because it could overflow a 32-bit long.
  const long value = min + static_cast<long>(static_cast<long long>(level) * (max - min) / kLevelMax);
  snd_mixer_selem_set_playback_volume_all(master, value);
}
