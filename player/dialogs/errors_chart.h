// The RTP error chart: lost RTP packets per second over a sliding minute,
// with the current and total counts and a user-set vertical scale.
#ifndef PLAYER_DIALOGS_ERRORS_CHART_H
#define PLAYER_DIALOGS_ERRORS_CHART_H

#include <stdint.h>

#include <QDialog>
#include <QQueue>
#include <QStringList>
#include <QTimer>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>

namespace Ui {
class errors_chart;
}

struct errors_params_t {
  int errors;  // errors counted in that second
  int sec;     // second counter
};

// The vertical axis for a stored maximum: 0 to `top` in ten steps of
// `step`. The maximum is rounded up to the next multiple of ten, plus ten
// when it is not one already (15 gives 0..20 by 2, 10 gives 0..10 by 1); a
// maximum below 1 (only a hand-edited file holds one) counts as 10.
struct rtp_axis_t {
  int64_t top;
  int64_t step;
};
rtp_axis_t rtp_err_axis(int max_err);

// Seconds as "mm:ss" (UTC).
QString chart_time_label(int seconds);

class errors_chart : public QDialog {
  Q_OBJECT

 public:
  explicit errors_chart(QWidget* parent = nullptr);
  ~errors_chart() override;

  // Starts sampling from zero (the main window calls it when it shows us).
  void start_chart();

  QtCharts::QLineSeries* series;
  QtCharts::QChart* chart;
  QtCharts::QChartView* chartView;
  QtCharts::QCategoryAxis* axisX;
  QtCharts::QCategoryAxis* axisY;
  QtCharts::QCategoryAxis* axistop;
  QtCharts::QCategoryAxis* axisright;
  QStringList axis_lbl_list;
  double err_sum = 0;
  int sample_err_cnt = 0;
  QTimer get_errTimer;
  QQueue<errors_params_t> q_err;
  int cur_sec = 0;

 signals:
  void Event_reload_graph();

 public slots:
  void get_err();
  void set_error_val();
  void reject() override;

 private slots:
  void on_set_btn_clicked();

 private:
  // The bottom axis's labels from `first` seconds on, every ten seconds.
  void label_time_axis(int first);

  Ui::errors_chart* ui;
};

#endif
