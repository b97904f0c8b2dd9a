/*
 * Encodes a decoded RGB still as PNG in memory, writes it to a newly created file and passes the
 * outcome to the host's callback if one is set. The settings sit in globals behind one mutex; a
 * save works from a snapshot taken at its start, so settings changed meanwhile apply to the next
 * save. File names carry the time only to the second, so a save tries numbered names until one is
 * free.
 */
#include "stills.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "debugmsg.h"

namespace {

// Guards the settings below as one set, so that a callback is not paired with the parameter of
// another call.
std::mutex g_stills_params_mutex;
// Owned copy made by strdup; null means no folder is set and saves fail.
char* g_stills_path = nullptr;
int g_stills_mode = 0;
save_stills_callback_t g_stills_callback = nullptr;
void* g_stills_event_callback_param = nullptr;

const char* mode_label(int mode) {
  switch (mode) {
    case 1: return "regular";
    case 2: return "average";
    default: return "unknown";
  }
}

// Creates the file only if no file of that name exists, so a still never
// replaces another; -1 with errno EEXIST when the name is taken.
int write_new_file(const std::string& name, const std::vector<uchar>& bytes) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
  // interrupted by a signal is retried.
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += (size_t)n;
  }
  bool ok = off == bytes.size();
  // close can report a write error that was held back until now, so it counts as a failed save.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(name.c_str());
    // Set after unlink, which may change errno itself. It must differ from EEXIST, or
    // saveStillsToFile would go on to the next name.
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

void set_stills_param(const char* path, int mode, save_stills_callback_t stills_callback,
                      void* stills_event_callback_param) {
  std::lock_guard<std::mutex> lock(g_stills_params_mutex);
  free(g_stills_path);
  g_stills_path = path ? strdup(path) : nullptr;
  g_stills_mode = mode;
  g_stills_callback = stills_callback;
  g_stills_event_callback_param = stills_event_callback_param;
  DBG_MSG("g_stills_path = (%s) ,stills_mode = (%d) ", g_stills_path ? g_stills_path : "", mode);
}

std::string getCurrentDateTime() {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char buffer[100];
  strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &tmv);
  DBG_MSG("buffer (%s) ", buffer);
  return buffer;
}

std::string stills_file_name(const std::string& folder, const std::string& date_time, int mode, int width,
                             int height, int copy) {
  std::string name = folder + "/frame_" + date_time + "_" + mode_label(mode) + "_" + std::to_string(width) + "x" +
                     std::to_string(height);
  if (copy > 1) name += "_" + std::to_string(copy);
  return name + ".png";
}

bool saveStillsToFile(const uint8_t* rgb, int width, int height) {
  // The settings are copied and the lock let go before any work: the host's
  // callback may set new settings, and a slow write holds up no setter.
  std::string folder;
  bool have_folder;
  int mode;
  save_stills_callback_t cb;
  void* param;
  {
    std::lock_guard<std::mutex> lock(g_stills_params_mutex);
    have_folder = g_stills_path != nullptr;
    if (have_folder) folder = g_stills_path;
    mode = g_stills_mode;
    cb = g_stills_callback;
    param = g_stills_event_callback_param;
  }
  // Each way out goes through here, so the host hears exactly one result per call.
  auto report = [&](int success) {
    if (cb) cb(param, success);
    return success != 0;
  };
  if (!rgb || width <= 0 || height <= 0) {
    fprintf(stderr, "Frame data is null. Cannot save to file.\n");
    return report(0);
  }
  if (!have_folder) {
    fprintf(stderr, "Failed to save PNG image: no folder set\n");
    return report(0);
  }
  const std::string date_time = getCurrentDateTime();
  std::vector<uchar> png;
  try {
    // Wraps the caller's pixels without copying them; the const_cast only satisfies the
    // constructor, as cvtColor writes to bgr. The swap is needed because imencode expects BGR
    // order.
    cv::Mat in(height, width, CV_8UC3, const_cast<uint8_t*>(rgb), (size_t)width * 3);
    cv::Mat bgr;
    cv::cvtColor(in, bgr, cv::COLOR_RGB2BGR);
    // A false return and an exception both leave png empty, so one check below covers either
    // failure.
    if (!cv::imencode(".png", bgr, png, {cv::IMWRITE_PNG_COMPRESSION, 9})) png.clear();
  } catch (const cv::Exception&) {
    png.clear();
  }
  std::string name = stills_file_name(folder, date_time, mode, width, height, 1);
  if (png.empty()) {
    fprintf(stderr, "Failed to save PNG image: %s\n", name.c_str());
    return report(0);
  }
  // The time stamp is taken once, so only the copy number varies: the second still of the same
  // size and mode in one second ends in "_2.png".
  for (int copy = 1; copy <= 1000; copy++) {
    name = stills_file_name(folder, date_time, mode, width, height, copy);
    DBG_MSG("fileName(%s)", name.c_str());
    if (write_new_file(name, png) == 0) {
      fprintf(stdout, "Frame saved successfully to: %s\n", name.c_str());
      return report(1);
    }
    // Only a taken name is worth another try; an error such as a missing folder would repeat for
    // each one.
    if (errno != EEXIST) break;
  }
  fprintf(stderr, "Failed to save PNG image: %s\n", name.c_str());
  return report(0);
}
