/* A host written in C from the public header alone: it loads the engine by
 * name, opens an instance without a window, sets parameters, starts and
 * stops the stream and closes again. Compiled as C, so it also proves the
 * header is valid C and the records cross the boundary as C lays them out. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "corvanoapi.h"

#include "c_host.h"

static int fail(char* msg, size_t size, const char* what) {
  snprintf(msg, size, "%s", what);
  return -1;
}

int corvano_c_host_run(char* msg, size_t msg_size) {
  void* lib = dlopen("libcorvano64.so", RTLD_NOW);
  if (!lib) return fail(msg, msg_size, dlerror());
  corvano_get_handle_fn get_handle = (corvano_get_handle_fn)dlsym(lib, "corvano_get_handle");
  if (!get_handle) {
    dlclose(lib);
    return fail(msg, msg_size, "no corvano_get_handle");
  }
  corvano_t* api = get_handle();
  int result = 0;
  int32_t version = 0;
  corvano_setup_t setup;
  streaming_setup_t stream;
  record_setup_t record;
  corvano_info_t info;
  corvano_handle_t h = 0;

  api->Corvano_get_dll_ver(&version);
  if (version != CORVANO_DLL_VERSION) {
    dlclose(lib);
    return fail(msg, msg_size, "wrong version");
  }

  memset(&setup, 0, sizeof(setup));
  if (api->Corvano_open(setup, &h) != 0 || h == 0) {
    dlclose(lib);
    return fail(msg, msg_size, "open failed");
  }
  memset(&stream, 0, sizeof(stream));
  stream.protocol = Protocol_UDPTS;
  stream.port = 47021;
  stream.multicast_addr = 0x7f000001u;
  stream.delay_frame_ms = 0;
  stream.src_app = STREAMING_APP;
  memset(&record, 0, sizeof(record));
  strcpy(record.directory_path, "/tmp");
  record.file_name = "c_host.ts";

  api->Corvano_set_log_bits(h, 0);
  if (api->Corvano_set_streaming_param(h, stream) != 0) result = fail(msg, msg_size, "set_streaming_param");
  if (api->Corvano_set_record_param(h, record) != 0) result = fail(msg, msg_size, "set_record_param");
  if (api->Corvano_start(h, 1 << STREAMING_BIT) != 0) result = fail(msg, msg_size, "start");

  memset(&info, 0, sizeof(info));
  api->Corvano_get_info(h, &info, 0);
  if (result == 0 && info.action_bit != (1 << STREAMING_BIT)) result = fail(msg, msg_size, "action_bit not 4");
  if (result == 0 && info.get_strm_info.protocol != Protocol_UDPTS) result = fail(msg, msg_size, "protocol");
  if (result == 0 && info.active_app != STREAMING_APP) result = fail(msg, msg_size, "active_app");

  api->Corvano_stop(h, 1 << STREAMING_BIT);
  api->Corvano_get_info(h, &info, 1);
  if (result == 0 && info.action_bit != 0) result = fail(msg, msg_size, "action_bit after stop");
  api->Corvano_close(h);
  dlclose(lib);
  if (result == 0) snprintf(msg, msg_size, "ok");
  return result;
}
