#pragma once

// Answering the product's modal dialogs in widget tests. A modal dialog blocks the test inside the call
// that opened it, so the answer comes from a watcher polling on the event loop. Every watcher is bounded
// and cleans up after itself: when its answer leaves the dialog open, or the dialog it waits for never
// comes while another modal widget blocks the test, it closes what is open (with a warning), so the test
// fails on its checks instead of waiting for the suite's time-out. A watcher ends with its test row.
// GUI thread only.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace ostrelo::testing {

constexpr int MODAL_WATCH_MS = 10000;

namespace modal_detail {

// The test function and data row running now.
inline QString current_test_row() {
    const char* function = QTest::currentTestFunction();
    const char* tag = QTest::currentDataTag();
    return QString::fromUtf8(function != nullptr ? function : "") + QLatin1Char('/') +
           QString::fromUtf8(tag != nullptr ? tag : "");
}

inline QList<QPointer<QWidget>> open_modals() {
    QList<QPointer<QWidget>> modals;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isModal() && widget->isVisible()) {
            modals << widget;
        }
    }
    return modals;
}

// Closes the topmost modal widget. One a tick: a dialog under a nested one can return only after that one.
inline void close_top_modal(const char* why) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
        return;
    }
    qWarning("Closing the modal widget '%s' (%s): %s", qPrintable(modal->windowTitle()),
             modal->metaObject()->className(), why);
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}

} // namespace modal_detail

// Hands the next modal widget of type T to `act`, from the event loop rather than from inside the watch,
// so an answer that opens a nested dialog leaves the watch free to close it. Gives up after `bound_ms`:
// when T never came, it closes any modal widget that opened since the watch began; when `act` left the
// T open, it closes the T (and whatever is stacked on it).
template <typename T> void on_next_modal(std::function<void(T*)> act, int bound_ms = MODAL_WATCH_MS) {
    struct Watch {
        QString row = modal_detail::current_test_row();
        QList<QPointer<QWidget>> before = modal_detail::open_modals();
        QDeadlineTimer deadline;
        QPointer<T> answered;
        bool acted = false;
    };
    auto watch = std::make_shared<Watch>();
    watch->deadline.setRemainingTime(bound_ms);
    auto* timer = new QTimer(qApp); // parented: a watch that outlives its row is freed at exit
    QObject::connect(timer, &QTimer::timeout, timer, [timer, watch, act = std::move(act), bound_ms] {
        const auto stop = [timer] {
            timer->stop();
            timer->deleteLater();
        };
        if (modal_detail::current_test_row() != watch->row) {
            stop(); // its row is over: anything modal now belongs to another
            return;
        }
        QWidget* top = QApplication::activeModalWidget();
        if (!watch->acted) {
            if (auto* modal = qobject_cast<T*>(top); modal != nullptr && modal->isVisible()) {
                watch->acted = true;
                watch->answered = modal;
                watch->deadline.setRemainingTime(bound_ms);
                QTimer::singleShot(0, modal, [modal, act] { act(modal); });
            } else if (watch->deadline.hasExpired()) {
                if (top != nullptr && !watch->before.contains(top)) {
                    modal_detail::close_top_modal("the dialog the test waited for never came");
                } else {
                    stop();
                }
            }
            return;
        }
        if (watch->answered.isNull() || !watch->answered->isVisible()) {
            stop();
        } else if (watch->deadline.hasExpired()) {
            modal_detail::close_top_modal("the test's answer left it open");
        }
    });
    timer->start(10);
}

// Picks `paths` in Qt's own file dialog exactly: a folder by making it the dialog's directory (which the
// dialog returns when nothing is selected), files by their names typed into the name field of their
// folder's view. selectFile(folder) leaves the result to the dialog's focus and saved state (it can
// return the parent folder), so the dialog's selection is checked before accepting; a dialog that would
// return anything else is rejected, and false returned.
inline bool pick_in_file_dialog(QFileDialog* chooser, const QStringList& paths) {
    QStringList wanted;
    for (const QString& path : paths) {
        wanted << QFileInfo(path).absoluteFilePath();
    }
    auto* name_field = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (wanted.isEmpty() || name_field == nullptr) {
        chooser->reject();
        return false;
    }
    if (chooser->fileMode() == QFileDialog::Directory) {
        chooser->setDirectory(wanted.first());
        name_field->clear();
    } else {
        chooser->setDirectory(QFileInfo(wanted.first()).absolutePath());
        QStringList names;
        for (const QString& path : wanted) {
            names << QFileInfo(path).fileName();
        }
        name_field->setText(names.size() == 1
                                ? names.first()
                                : QLatin1Char('"') + names.join(QStringLiteral("\" \"")) + QLatin1Char('"'));
    }
    QStringList selected;
    for (const QString& path : chooser->selectedFiles()) {
        selected << QFileInfo(path).absoluteFilePath();
    }
    if (selected != wanted) {
        qWarning("The file dialog would return %s, not %s", qPrintable(selected.join(QLatin1String(", "))),
                 qPrintable(wanted.join(QLatin1String(", "))));
        chooser->reject();
        return false;
    }
    static_cast<QDialog*>(chooser)->accept(); // QFileDialog's own accept(), protected there
    return true;
}

} // namespace ostrelo::testing
