#include "ostrelo/gui/transfer_view.h"

#include "ostrelo/controllers/transfers.h"
#include "ostrelo/gui/pages.h"

namespace ostrelo {

struct TransferView::State {};

std::pair<QString, QString> split_file_name(const QString& name) { return {name, QString()}; }

QString free_destination(const QString& dir, const QString& name) { return dir + QLatin1Char('/') + name; }

TransferView::TransferView(MainPage* page, TransferController* xfer, ConfigManager* cfg, QWidget* dialog_parent,
                           std::function<void()> play_notification, QObject* parent)
    : QObject(parent), _state(std::make_shared<State>()), _page(page), _xfer(xfer), _cfg(cfg),
      _dialog_parent(dialog_parent), _play_notification(std::move(play_notification)) {}

TransferView::~TransferView() = default;

void TransferView::route_file_ack(const QJsonObject& msg) { _xfer->handle_file_ack(msg); }

bool TransferView::route_file_request(const QJsonObject& msg) { return _xfer->handle_file_request(msg); }

void TransferView::route_file_ready(const QJsonObject& msg) { _xfer->handle_file_ready(msg); }

void TransferView::initiate_send(const QString&, const QString&, const QString&) {}

void TransferView::start_send_batch(const QStringList& paths, const QString& target, const QString& ack_topic, bool) {
    _xfer->send_files(paths, target, ack_topic);
}

LanResolver TransferView::lan_resolver() const {
    return [](const QString&) -> std::optional<LanFileRecord> { return std::nullopt; };
}

void TransferView::reset() {}

} // namespace ostrelo
