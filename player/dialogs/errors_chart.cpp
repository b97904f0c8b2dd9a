#include "dialogs/errors_chart.h"

#include <QDateTime>
#include <QFont>
#include <QPen>

#include "config/jsncfg.h"
#include "mainwindow.h"
#include "ui_errors_chart.h"

using namespace QtCharts;

namespace {

constexpr int kSampleMs = 1000;
// The bottom axis spans one minute, labelled every ten seconds.
constexpr int kWindowSeconds = 60;
constexpr int kLabelSeconds = 10;
constexpr int kAxisSteps = 10;
constexpr int kDefaultMaxErr = 10;
// The dialog accepts these maxima.
constexpr int kMinMaxErr = 10;
constexpr int kMaxMaxErr = 120;

const QColor kAxisColour(0xD1, 0x89, 0x52);
const QColor kShadeColour(153, 204, 204, 85);

QFont pixel_font(int px) {
  QFont f;
  f.setPixelSize(px);
  return f;
}

// A category axis that only frames the plot: two blank labels (the axis
// keeps labels unique, so they differ in length).
QCategoryAxis* frame_axis(qreal top) {
  auto* a = new QCategoryAxis;
  a->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  a->append(" ", 0);
  a->append("  ", top);
  a->setRange(0, top);
  a->setLinePen(QPen(kAxisColour, 2));
  a->setGridLineVisible(false);
  return a;
}

void style_labels(QCategoryAxis* a) {
  a->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  a->setLabelsFont(pixel_font(12));
  a->setLabelsColor(Qt::white);
  a->setLinePen(QPen(kAxisColour, 2));
  a->setGridLineVisible(false);
}

}  // namespace

rtp_axis_t rtp_err_axis(int max_err) {
  int64_t top = max_err < 1 ? kDefaultMaxErr : max_err;
  if (top % kAxisSteps != 0) top += kAxisSteps;
  const int64_t step = top / kAxisSteps;
  return {step * kAxisSteps, step};
}

QString chart_time_label(int seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString("mm:ss");
}

errors_chart::errors_chart(QWidget* parent) : QDialog(parent), ui(new Ui::errors_chart) {
  ui->setupUi(this);

  series = new QLineSeries;
  chart = new QChart;
  chart->legend()->hide();
  chart->addSeries(series);
  series->setPen(QPen(QColor(0xFF, 0x00, 0x00), 3));

  chart->setTitle("RTP Errors");
  chart->setTitleFont(pixel_font(18));
  chart->setTitleBrush(Qt::white);
  chart->setBackgroundBrush(Qt::black);

  axisX = new QCategoryAxis;
  style_labels(axisX);
  label_time_axis(0);
  axisX->setRange(0, kWindowSeconds);
  axistop = frame_axis(kWindowSeconds);

  const rtp_axis_t y = rtp_err_axis(m_mpCfg->p_stream_data->rtp_max_err);
  axisY = new QCategoryAxis;
  style_labels(axisY);
  axisY->setShadesVisible(true);
  axisY->setShadesPen(Qt::NoPen);
  axisY->setShadesBrush(kShadeColour);
  for (int64_t v = 0; v <= y.top; v += y.step) axisY->append(QString::number(v), static_cast<qreal>(v));
  axisY->setRange(0, static_cast<qreal>(y.top));
  axisright = frame_axis(static_cast<qreal>(y.top));

  chart->addAxis(axisX, Qt::AlignBottom);
  chart->addAxis(axisY, Qt::AlignLeft);
  chart->addAxis(axistop, Qt::AlignTop);
  chart->addAxis(axisright, Qt::AlignRight);
  for (QAbstractAxis* a : {static_cast<QAbstractAxis*>(axisX), static_cast<QAbstractAxis*>(axisY),
                           static_cast<QAbstractAxis*>(axistop), static_cast<QAbstractAxis*>(axisright)})
    series->attachAxis(a);

  chartView = new QChartView(chart, this);
  chartView->setObjectName("chartView");
  chartView->setRenderHint(QPainter::Antialiasing);
  chartView->setGeometry(0, 0, 600, 400);

  ui->max_err_le->setText(QString::number(m_mpCfg->p_stream_data->rtp_max_err));
  connect(&get_errTimer, &QTimer::timeout, this, &errors_chart::get_err);
}

errors_chart::~errors_chart() { delete ui; }

void errors_chart::label_time_axis(int first) {
  // Rebuilt as a whole: the axis refuses a label that another one still
  // holds, which a label-by-label rename can run into.
  for (const QString& l : axis_lbl_list) axisX->remove(l);
  axis_lbl_list.clear();
  for (int i = 0; i * kLabelSeconds <= kWindowSeconds; ++i) {
    const QString label = chart_time_label(first + i * kLabelSeconds);
    axisX->append(label, i * kLabelSeconds);
    axis_lbl_list.append(label);
  }
}

void errors_chart::start_chart() {
  cur_sec = 0;
  err_sum = 0;
  sample_err_cnt = 0;
  q_err.clear();
  series->clear();
  get_err();
  get_errTimer.start(kSampleMs);
}

void errors_chart::get_err() {
  if (!m_corvano) return;
  const int n = m_corvano->Corvano_get_rtp_err(m_VidDisp);
  err_sum += n;
  m_corvano->Corvano_reset_rtp_err(m_VidDisp);

  const errors_params_t sample{n, cur_sec};
  cur_sec += 1;
  if (q_err.size() > kWindowSeconds) q_err.dequeue();
  q_err.enqueue(sample);
  set_error_val();
}

void errors_chart::set_error_val() {
  series->clear();
  if (q_err.isEmpty()) return;
  const int first = q_err.head().sec;
  sample_err_cnt += 1;

  ui->cur_err_lbl->setText(QString::number(q_err.last().errors));
  ui->sum_err_lbl->setText(QString::number(err_sum, 'f', 0));
  if (first != 0) label_time_axis(first);

  for (int i = q_err.size() - 1; i >= 0; --i) series->append(i, q_err.at(i).errors);
}

void errors_chart::reject() {
  get_errTimer.stop();
  cur_sec = 0;
  err_sum = 0;
  sample_err_cnt = 0;
  q_err.clear();
  series->clear();
  label_time_axis(0);
  QDialog::accept();
}

void errors_chart::on_set_btn_clicked() {
  bool ok = false;
  const int v = ui->max_err_le->text().toInt(&ok);
  if (ok && v >= kMinMaxErr && v <= kMaxMaxErr) {
    m_mpCfg->p_stream_data->rtp_max_err = v;
    m_mpCfg->p_stream_data->write();
  }
  emit Event_reload_graph();
}
