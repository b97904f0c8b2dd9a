// The system's playback volume (the default sound card's master control),
// which the player's volume slider drives; the engine's own audio is not
// touched.
#ifndef PLAYER_SYSVOLUME_H
#define PLAYER_SYSVOLUME_H

// Percent (0 to 100) as a 16-bit channel level: 50 gives 32767.
int volume_level(int percent);

// Sets both channels of the master control to volume_level(percent). Without
// a sound card it does nothing and says so once on the debug output.
void set_audio_volume(int percent);

#endif
