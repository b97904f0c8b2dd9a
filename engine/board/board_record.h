// Recording of the board input: its frame packets, exactly as received
// (header and data), back to back in a ".ai" file that the file player
// plays again. Named and placed as the recorder names its TS files:
// "<folder>/<name>.ai", the name given or the local time. The writing runs
// on its own thread, so the decoder never waits for the disk.
#ifndef CORVANO_BOARD_RECORD_H
#define CORVANO_BOARD_RECORD_H

#include <stddef.h>
#include <stdint.h>

struct board_record_t;

// Creates the file and starts the writer; null without a folder or when
// the file cannot be created. A time-based name that exists already gets
// "_1", "_2"... so an earlier recording is never overwritten.
board_record_t* board_record_open(const char* folder, const char* file_name);
// Queues a copy of one packet; -1 once writing has failed.
int board_record_put(board_record_t* r, const uint8_t* packet, size_t size);
// Writes what is queued and closes the file.
void board_record_close(board_record_t* r);
const char* board_record_path(const board_record_t* r);

#endif
