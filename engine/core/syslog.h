// Channel log for field diagnosis: lines of enabled channels are queued and
// a background writer appends them, time-stamped, to a dated log file in the
// current directory. One log for the whole process.
#ifndef CORVANO_SYSLOG_H
#define CORVANO_SYSLOG_H

enum syslog_id_t {
  syslog_id_decode_info = 0,
  syslog_id_decode_error = 1,
  syslog_id_parser_info = 2,
  syslog_id_display_info = 3,
  syslog_id_rtp_inp_info = 4,
  syslog_id_rtp_pkt_missing = 5,
  syslog_id_rtp_worng_order = 6,
  syslog_id_fec_pkt_info = 7,
  syslog_id_fec_fixL = 8,
  syslog_id_fec_fixD = 9,
  syslog_id_fec_missing = 10,
  syslog_id_fec_worng_order = 11,
  syslog_id_fec_worng_fec = 12,
  syslog_id_log_count = 13
};

// Size of a queued line and of the stamp reserved at its start.
constexpr int kSyslogLineSize = 1024;
constexpr int kSyslogStampSize = 12;

int syslog_init(void);
int syslog_term(void);
void syslog_set_bits(unsigned bits);
unsigned syslog_get_bit(void);
int syslog_enable(int id);
int syslog_disable(int id);
void syslog_message(int id, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
