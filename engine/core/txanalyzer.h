// Bit-rate and event-interval analyser fed by the inputs.
#ifndef CORVANO_TXANALYZER_H
#define CORVANO_TXANALYZER_H

#include <stdint.h>

enum { ANALYZER_BPS = 0, ANALYZER_PRINT = 1, ANALYZER_EVENT_TIME = 2 };

typedef struct tx_analyzer_t tx_analyzer_t;
struct tx_analyzer_t {
  int mode;      // bit 0: run the bit-rate task
  int avr_size;  // samples averaged by the bit-rate task
  int delay_ms;  // sampling period of the bit-rate task
  unsigned max_diff;
  unsigned min_diff;
  void* callback_param;
  void (*callback)(void* param, int value);

  // filled by tx_analyzer_open
  void (*close)(tx_analyzer_t* h);
  void (*send)(tx_analyzer_t* h, int size);
  void (*event)(tx_analyzer_t* h);
  void (*i_get_info)(tx_analyzer_t* h, int* count, unsigned* avr, unsigned* std);
  void (*f_get_info)(tx_analyzer_t* h, int* count, double* avr, double* std);
  void* p_sys;
};

int tx_analyzer_open(tx_analyzer_t* setup);

#endif
