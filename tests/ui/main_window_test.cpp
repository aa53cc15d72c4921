// The main window as the user sees it: the empty state, counts, the busy and idle controls of
// the queue header, menus and tray enablement (Cancel and Process All pressed by their keys),
// selection removal, the log pane, the drop highlight, the fixed option column, and what the
// window says when the file manager or the settings file fails it.
#include "ShellTestSupport.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QListView>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

#include "FakeDesktop.h"
#include "ui/OptionWidgets.h"
#include "ui/StandaloneScenes.h"
#include "ui/Style.h"

using namespace lw;
using namespace lw::ui;
using namespace lw::ui::test;

namespace {

using ProbeModel = StandaloneViewModel<ProbePreset>;

// Eight strings for the window and tray; the tests check the first against the window title and
// the tray's status prefix, and "Process All" against the run action's text.
StandaloneBranding branding() {
    return {"Eavesmark", "Listing photos", "building.2.crop.circle", "Drop Here", "Hint", "Process All", "photo",
            "{name}"};
}

// Builds a model and its main window around a fake desktop and an in-memory store, then shows the
// window. Members are destroyed in reverse order, so the window, built from `*model`, goes before
// the model, and both go before the desktop and store they use.
struct Window {
    FakeDesktop desktop;
    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    ProbePreset preset;
    std::unique_ptr<ProbeModel> model;
    std::unique_ptr<StandaloneWindow> window;
    // Counts calls of the reset callback handed to the window, so a test can see that Reset
    // reached it.
    int resets = 0;

    // `defaults`: another settings store than the in-memory one.
    explicit Window(std::shared_ptr<SettingsStore> defaults = nullptr) {
        // The store given by the caller wins. With none, the in-memory store is used, so
        // `store->writeCount()` sees every save.
        ShellEnvironment env;
        env.defaults = defaults ? defaults : store;
        // Reveals, alerts and panel answers go through the fake desktop, which records them and
        // answers from queued values.
        env.services = &desktop;
        // One worker runs one item at a time, so while the held item waits, the next item stays
        // pending and never starts. The busy tests count on this.
        env.maxConcurrentTasks = 1;
        // The same preset object owns the gate the tests later release through `w.preset.gate`.
        model = std::make_unique<ProbeModel>(preset, Vertical::gablewise, Product::realEstate, env);
        // The panel factory gives a plain label. The reset lambda captures `this`, so a Window is
        // used only where it was built and is never copied or moved.
        window = std::make_unique<StandaloneWindow>(*model, branding(), [] { return new QLabel("panel"); },
                                                    [this] { ++resets; });
        window->show();
        window->activateWindow();
        // Waits until the window is active, so key clicks sent to its window handle reach its
        // shortcuts. On failure QVERIFY returns from the constructor and the test is marked
        // failed.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }
    // Dereferences without a check, so it needs a window that has a view.
    StandaloneView& view() { return *window->view(); }
};

// True when the widget would be visible once its top-level window is shown. This separates widgets
// the view hid from widgets whose window is simply not shown.
bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

}  // namespace

// Records the settings path when the test object is built, so each test's cleanup can check that
// the path came back unchanged.
class MainWindowTest : public QObject {
    Q_OBJECT

    QString settingsPath = ScopedSettingsPath::current();

private slots:
    // Each test leaves the settings where it found them.
    void cleanup() { QCOMPARE(ScopedSettingsPath::current(), settingsPath); }

    // While processing, the line shows the percentage and ignores the waiting count. While idle,
    // it shows the runnable count and ignores progress.
    void trayStatusLine_data() {
        QTest::addColumn<bool>("processing");
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("runnable");
        QTest::addColumn<QString>("text");
        // With progress 0.425 the line reads 42%: the fraction is scaled to a percentage and
        // rounded down.
        QTest::newRow("42 per cent") << true << 0.425 << 3 << "Eavesmark: 42%";
        // With progress 0.999 the line reads 99%, not 100%, because the percentage is cut off
        // rather than rounded.
        QTest::newRow("truncated, not rounded") << true << 0.999 << 0 << "Eavesmark: 99%";
        QTest::newRow("idle, two waiting") << false << 0.5 << 2 << "Eavesmark: 2 waiting";
        QTest::newRow("idle, one waiting") << false << 0.0 << 1 << "Eavesmark: 1 waiting";
    }
    // Calls the free formatting function directly, with no window, for each row of the data table.
    void trayStatusLine() {
        QFETCH(bool, processing);
        QFETCH(double, progress);
        QFETCH(int, runnable);
        QFETCH(QString, text);
        QCOMPARE(trayStatusText("Eavesmark", processing, progress, runnable), text);
    }

    // A new window with an empty queue: a tall drop zone, the empty overlay, disabled Run and
    // Clear Finished buttons, and Cancel hidden.
    void emptyQueue() {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QCOMPARE(w.window->windowTitle(), QString("Eavesmark"));
        QCOMPARE(w.view().dropZone()->height(), 150);
        QVERIFY(shown(w.view().emptyOverlay()));
        QCOMPARE(w.view().emptyOverlay()->text(), QString("Nothing queued yet"));
        QCOMPARE(w.view().countLabel()->text(), QString("0 photos"));
        QVERIFY(!w.view().runButton()->isEnabled());
        QVERIFY(!w.view().clearFinishedButton()->isEnabled());
        QVERIFY(!shown(w.view().cancelButton()));
        QVERIFY(!w.window->runAction()->isEnabled());
        QVERIFY(!w.window->cancelAction()->isEnabled());
        // The Clear Finished menu action stays enabled even though its button is disabled with
        // nothing to clear.
        QVERIFY(w.window->clearFinishedAction()->isEnabled());
        QVERIFY(w.window->showOutputAction()->isEnabled());
        QVERIFY(w.window->resetAction()->isEnabled());
        QCOMPARE(w.window->runAction()->text(), QString("Process All"));
        QCOMPARE(w.window->cancelAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Period));
        QCOMPARE(w.window->addFilesAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
        QCOMPARE(w.window->showOutputAction()->shortcut(), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_O));
        QCOMPARE(w.view().runButton()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
        // A tray built on the same model starts out idle, with its run action disabled like the
        // window's.
        MenuBarExtra tray(*w.model, branding(), w.window.get());
        QCOMPARE(tray.statusAction()->text(), QString("Eavesmark: 0 waiting"));
        QVERIFY(!tray.runAction()->isEnabled());

        // Triggering Reset calls the window's callback exactly once. Show Output asks the fake
        // desktop for exactly one reveal.
        w.window->resetAction()->trigger();
        QCOMPARE(w.resets, 1);
        w.window->showOutputAction()->trigger();
        QCOMPARE(w.desktop.revealed.size(), std::size_t(1));
    }

    // Each ingest updates the count label in singular or plural and shrinks the drop zone from 150
    // to 96 pixels.
    void countsAndRows() {
        TempDir dir("rows");
        Window w;
        w.model->ingest({dir.touch("IMG_0001.JPG")});
        QCOMPARE(w.view().countLabel()->text(), QString("1 photo"));
        QCOMPARE(w.view().dropZone()->height(), 96);
        QVERIFY(!shown(w.view().emptyOverlay()));
        QVERIFY(w.view().runButton()->isEnabled());
        QVERIFY(w.window->runAction()->isEnabled());
        // The row shows the name with its extension lower-cased: the file IMG_0001.JPG is listed
        // as IMG_0001.jpg.
        QCOMPARE(w.view().queueModel()->index(0).data().toString(), QString("IMG_0001.jpg"));
        w.model->ingest({dir.touch("b.jpg")});
        QCOMPARE(w.view().countLabel()->text(), QString("2 photos"));
    }

    // Follows the window's busy and idle controls through one job, with its first item held at the
    // preset's gate.
    void busyAndIdleControls() {
        TempDir dir("busy");
        TempDir out("busy_out");
        Window w;
        w.model->setOutputDirectory(out.path);
        w.model->ingest({dir.touch("a_hold.jpg"), dir.touch("b.jpg")});
        MenuBarExtra tray(*w.model, branding(), w.window.get());
        // The run button's shortcut (a shortcut clicks the button after its pressed look).
        QTest::keyClick(w.window->windowHandle(), Qt::Key_R, Qt::ControlModifier);
        // Polls for up to 2000 ms, since the shortcut starts the job through the event loop.
        QVERIFY(waitUntil([&] { return w.model->isProcessing(); }, 2000));
        QVERIFY(shown(w.view().progressBar()));
        QVERIFY(shown(w.view().cancelButton()));
        QVERIFY(!shown(w.view().runButton()));
        QVERIFY(!shown(w.view().clearFinishedButton()));
        QVERIFY(!w.window->runAction()->isEnabled());
        QVERIFY(w.window->cancelAction()->isEnabled());
        QVERIFY(!tray.runAction()->isEnabled());
        // Every item of the job counts: a at 0.5 and b not started make a quarter.
        QVERIFY(waitUntil([&] { return w.model->overallProgress() == 0.25; }));
        QCOMPARE(tray.statusAction()->text(), QString("Eavesmark: 25%"));
        // The bar reads 250 for progress 0.25.
        QCOMPARE(w.view().progressBar()->value(), 250);

        // Cancelled, the job still runs a: the window stays busy until it has ended.
        QTest::mouseClick(w.view().cancelButton(), Qt::LeftButton);
        // Cancel only stops new items from starting. The model stays processing until the held
        // item ends, so Cancel stays shown and Run stays hidden.
        QVERIFY(w.model->isProcessing());
        QVERIFY(shown(w.view().cancelButton()));
        QVERIFY(!shown(w.view().runButton()));
        QVERIFY(!w.window->runAction()->isEnabled());
        QVERIFY(w.window->cancelAction()->isEnabled());
        QVERIFY(!tray.runAction()->isEnabled());
        // Releasing the gate lets the held item finish. Only then does the job end and the window
        // go idle.
        w.preset.gate->release();
        QVERIFY(waitUntil([&] { return !w.model->isProcessing(); }));
        QCOMPARE(w.model->queueItems()[0].status, ProcessingStatus::completed);
        QVERIFY(shown(w.view().runButton()));
        QVERIFY(w.view().runButton()->isEnabled());  // b never started: still pending
        QVERIFY(w.window->runAction()->isEnabled());
        QVERIFY(!w.window->cancelAction()->isEnabled());
        QVERIFY(w.view().clearFinishedButton()->isEnabled());
        // After the job, b alone is runnable, so the tray line switches from a percentage to a
        // waiting count.
        QCOMPARE(tray.statusAction()->text(), QString("Eavesmark: 1 waiting"));
    }

    // Keys pressed as a user would: Process All, Cancel while an item runs, Process All again
    // at once (the cancelled job still runs), then Process All once it has ended. The window
    // follows the running job throughout, and no item is processed twice.
    void cancelThenProcessAllAgain() {
        TempDir dir("cancel_again");
        TempDir out("cancel_again_out");
        Window w;
        w.model->setOutputDirectory(out.path);
        w.model->ingest({dir.touch("a_hold.jpg"), dir.touch("b.jpg"), dir.touch("c.jpg")});
        QSignalSpy finished(w.model.get(), &StandaloneViewModelBase::jobFinished);
        // Sends each shortcut to the window handle with Ctrl held, as a user's key press would
        // arrive.
        const auto press = [&](Qt::Key key) { QTest::keyClick(w.window->windowHandle(), key, Qt::ControlModifier); };
        const auto gate = w.preset.gate;
        // The gate's fields are written by the worker thread, so they are read under the gate's
        // mutex.
        const auto waiting = [gate] {
            std::lock_guard lock(gate->mutex);
            return gate->waiting;
        };

        press(Qt::Key_R);
        // Press Cancel only once the first item sits at the gate, so the job is cancelled while an
        // item is running.
        QVERIFY(waitUntil([&] { return waiting() == 1; }));
        press(Qt::Key_Period);
        QVERIFY(w.model->isProcessing());
        QVERIFY(shown(w.view().cancelButton()));
        // A second Ctrl+R while the cancelled job still runs must do nothing. The checks below
        // show the run action disabled and the window still busy.
        press(Qt::Key_R);
        QVERIFY(w.model->isProcessing());
        QVERIFY(!w.window->runAction()->isEnabled());
        QVERIFY(w.window->cancelAction()->isEnabled());
        QVERIFY(shown(w.view().cancelButton()));
        QVERIFY(!shown(w.view().runButton()));
        gate->release();
        // Waits up to 10 s for the cancelled job to end after the gate opens.
        QVERIFY(finished.wait(10000));
        QVERIFY(!w.model->isProcessing());
        QCOMPARE(w.model->queueItems()[0].status, ProcessingStatus::completed);
        QCOMPARE(w.model->queueItems()[1].status, ProcessingStatus::pending);
        QCOMPARE(w.model->queueItems()[2].status, ProcessingStatus::pending);
        // The cancelled job held all three items and ended only a: (1 + 0 + 0) / 3.
        QCOMPARE(w.model->overallProgress(), 1.0 / 3);  // one of the job's three items ended
        QVERIFY(w.window->runAction()->isEnabled());

        press(Qt::Key_R);
        // The second job may already have finished during the key click's own event processing. In
        // that case the spy already holds both signals and no wait is needed.
        QVERIFY(finished.count() == 2 || finished.wait(10000));
        for (const auto& item : w.model->queueItems()) QCOMPARE(item.status, ProcessingStatus::completed);
        std::lock_guard lock(gate->mutex);
        // Each source ran exactly once over both jobs. An item processed twice would show a count
        // of 2.
        QCOMPARE(gate->runs, (std::map<std::string, int>{{"a_hold", 1}, {"b", 1}, {"c", 1}}));
    }

    // Ctrl+. pressed straight after Ctrl+R stops that job: the item it holds finishes, the
    // next never starts.
    void cancelPressedRightAfterTheRunShortcut() {
        TempDir dir("cancel_at_once");
        TempDir out("cancel_at_once_out");
        Window w;
        w.model->setOutputDirectory(out.path);
        w.model->ingest({dir.touch("a_hold.jpg"), dir.touch("b.jpg")});
        QSignalSpy finished(w.model.get(), &StandaloneViewModelBase::jobFinished);
        QTest::keyClick(w.window->windowHandle(), Qt::Key_R, Qt::ControlModifier);
        // Cancel follows the run shortcut with no wait in between, so the job may be cancelled
        // before its first item starts.
        QTest::keyClick(w.window->windowHandle(), Qt::Key_Period, Qt::ControlModifier);
        w.preset.gate->release();
        // A job cancelled before its first item ends at once: the key click's own event
        // processing may already have delivered its end.
        QVERIFY(finished.count() == 1 || finished.wait(10000));
        QCOMPARE(w.model->queueItems()[1].status, ProcessingStatus::pending);
        // No output for b proves that b never ran, not just that its row stayed pending.
        QVERIFY(!fs::exists(out.path / "b.out"));
        // The cancellation is logged once, even though Ctrl+R and Ctrl+. came back to back.
        QCOMPARE(w.model->logLines().filter("Cancellation requested.").size(), 1);
    }

    // Show Output Folder (and Show in File Manager) with no file manager and nothing to open
    // folders with: an alert says so and names the folder.
    void showingTheOutputFolderWithoutAFileManager() {
        TempDir out("no_file_manager");
        Window w;
        w.model->setOutputDirectory(out.path / "Out");
        // Makes the fake reveal report failure, as when no file manager answers and nothing can
        // open folders.
        w.desktop.revealWorks = false;
        w.window->showOutputAction()->trigger();
        // The reveal is still attempted once. Its failure then produces exactly one alert.
        QCOMPARE(w.desktop.revealed.size(), std::size_t(1));
        QCOMPARE(w.desktop.alerts.size(), std::size_t(1));
        QCOMPARE(w.desktop.alerts[0].message, QString("Could not show the output folder."));
        QVERIFY(w.desktop.alerts[0].informativeText.startsWith("No file manager answered"));
        // The alert's detail text ends with the output folder's full path.
        QVERIFY(w.desktop.alerts[0].informativeText.endsWith(QString::fromStdString((out.path / "Out").string())));
    }

    // A settings file that cannot be written is told once in the log, with the reason; the
    // edits still apply to the window.
    void settingsThatCannotBeSaved_data() {
        // "file" puts a folder where the settings file belongs. "config" puts a plain file where
        // the configuration folder belongs.
        QTest::addColumn<QString>("blocker");  // what stands where the settings go
        QTest::addColumn<QString>("reason");   // the end of the told line's reason
        QTest::newRow("the settings file is a folder") << "file" << "eavesmark.conf is a folder";
        QTest::newRow("the configuration folder is a file") << "config" << "eavesmark.conf: Not a directory";
    }
    void settingsThatCannotBeSaved() {
        QFETCH(QString, blocker);
        QFETCH(QString, reason);
        TempDir config("settings_" + blocker.toStdString());
        fs::path root = config.path / "config";
        // Builds the blocker under the scoped settings root. Either way, the settings cannot be
        // written at their usual path.
        if (blocker == "file") fs::create_directories(root / "tallymill" / "eavesmark.conf");
        else std::ofstream(root) << "not a folder";
        const ScopedSettingsPath settingsHere(root);
        // Uses the standard settings store, so saves really go to the blocked path instead of
        // memory.
        Window w(SettingsStore::standard());
        QSignalSpy saved(w.model.get(), &StandaloneViewModelBase::saved);
        // Waiting for the save after each edit forces two separate failed saves. The log must
        // still report the failure only once.
        for (const char* edit : {"_x", "_y"}) {
            QTest::keyClicks(w.view().namingSection()->field(), edit);
            QVERIFY(saved.wait(2000));
        }
        // Both edits still apply: the default pattern {name}_probe with _x and then _y appended.
        QCOMPARE(w.model->namingPattern(), QString("{name}_probe_x_y"));
        const QStringList told = w.model->logLines().filter("Could not save the settings");
        QCOMPARE(told.size(), 1);
        QVERIFY2(told[0].contains(reason + ". Changes last until the application quits."), qPrintable(told[0]));
        // The reported line also shows in the log pane, not only in the model's lines.
        QVERIFY(w.view().logPane()->toPlainText().contains(told[0]));
    }

    void failureReasonsUnderTheName() {
        TempDir dir("reasons");
        TempDir out("reasons_out");
        Window w;
        w.model->setOutputDirectory(out.path);
        w.model->ingest({dir.touch("a.jpg"), dir.touch("b_fail.jpg"), dir.touch("c_skip.jpg")});
        QListView* list = w.view().queueList();
        // The plain row height is measured from row 1 while it is still pending, before any
        // message line exists.
        const int plain = list->visualRect(list->model()->index(1, 0)).height();
        w.model->start();
        QVERIFY(waitUntil([&] { return !w.model->isProcessing(); }));
        // Lets the list lay out the rows again after the final status reports.
        QCoreApplication::processEvents();
        // Failed and skipped rows grow by the message line; completed rows do not.
        QCOMPARE(list->visualRect(list->model()->index(0, 0)).height(), plain);
        QVERIFY(list->visualRect(list->model()->index(1, 0)).height() > plain);
        QVERIFY(list->visualRect(list->model()->index(2, 0)).height() > plain);
        // The accessible text pairs the row's name with its status word.
        QCOMPARE(list->model()->index(1, 0).data(Qt::AccessibleTextRole).toString(), QString("b_fail.jpg Failed"));
    }

    void removingSelectedRows() {
        TempDir dir("select");
        Window w;
        w.model->ingest({dir.touch("a.jpg"), dir.touch("b.jpg"), dir.touch("c.jpg"), dir.touch("d.jpg")});
        QListView* list = w.view().queueList();
        // Selects rows 0 to 2 in the view. The model's selection follows, with three ids.
        list->selectionModel()->select(QItemSelection(list->model()->index(0, 0), list->model()->index(2, 0)),
                                       QItemSelectionModel::ClearAndSelect);
        QCOMPARE(w.model->selection().size(), std::size_t(3));
        const Uuid first = w.model->queueItems()[0].id;
        const Uuid last = w.model->queueItems()[3].id;
        // Removing from a selected row takes the whole selection. Removing from an unselected row
        // takes only that row.
        QCOMPARE(w.view().removalFor(first), w.model->selection());
        QCOMPARE(w.view().removalFor(last), std::set<Uuid>{last});

        list->setFocus();
        // Delete with the list focused removes the three selected rows, clears the selection, and
        // leaves d.
        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(w.model->queueItems().size(), std::size_t(1));
        QVERIFY(w.model->selection().empty());
        QCOMPARE(w.model->queueItems()[0].id, last);
    }

    void logPane() {
        Window w;
        QVERIFY(!shown(w.view().logPane()));
        QCOMPARE(w.view().logToggle()->text(), QString("Show Log"));
        w.view().logToggle()->click();
        QVERIFY(w.model->showLog());
        QVERIFY(shown(w.view().logPane()));
        QCOMPARE(w.view().logToggle()->text(), QString("Hide Log"));
        QCOMPARE(w.view().logPane()->height(), 120);
        for (int i = 1; i <= 520; ++i) w.model->log(QString("line %1").arg(i));
        QCoreApplication::processEvents();
        QScrollBar* bar = w.view().logPane()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        // New lines keep the pane scrolled to the bottom.
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(w.view().logPane()->document()->blockCount(), 500);
        QVERIFY(w.view().logPane()->toPlainText().endsWith("line 520"));
        QVERIFY(w.view().logPane()->toPlainText().startsWith("line 21\n"));
    }

    void dropHighlightAndDrop() {
        TempDir dir("drop");
        const fs::path file = dir.touch("photo.jpg");
        const fs::path notes = dir.touch("notes.pdf");
        Window w;
        DropZone* zone = w.view().dropZone();
        QMimeData mime;
        // Mixes a local photo, a remote address and a local PDF. Only the photo is queued; the
        // remote address is not a local file.
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string())), QUrl("https://example.com/x.jpg"),
                      QUrl::fromLocalFile(QString::fromStdString(notes.string()))});
        QDragEnterEvent enter(zone->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(zone, &enter);
        QVERIFY(enter.isAccepted());
        QVERIFY(w.model->isDropTargeted());
        // While a drag hovers, the border takes the accent color. After leaving, it returns to the
        // secondary color at 30% opacity.
        QCOMPARE(zone->borderColor(), accentColor(zone));
        QDragLeaveEvent leave;
        QApplication::sendEvent(zone, &leave);
        QVERIFY(!w.model->isDropTargeted());
        QVERIFY(qAbs(zone->borderColor().alphaF() - secondaryColor(zone).alphaF() * 0.3) < 0.001);

        // The same enter event is sent again so the drop arrives with the zone targeted, as in a
        // real drag.
        QApplication::sendEvent(zone, &enter);
        QDropEvent drop(QPointF(zone->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(zone, &drop);
        QVERIFY(drop.isAccepted());
        QVERIFY(!w.model->isDropTargeted());
        // Polled, so the check also passes if the drop is handled later in the event loop.
        QVERIFY(waitUntil([&] { return w.model->queueItems().size() == 1; }, 2000));
        // A dropped file the vertical does not read is told in the log, by name and why.
        const QString told = QString::fromStdString("Not taken: " + notes.string() +
                                                    " (not a type of file this vertical reads).");
        QVERIFY(waitUntil([&] { return w.model->logLines().contains(told); }, 2000));
        w.model->setShowLog(true);
        QVERIFY(waitUntil([&] { return w.view().logPane()->toPlainText().contains(told); }, 2000));

        // Text without file addresses is not taken.
        QMimeData text;
        text.setText("hello");
        QDragEnterEvent refused(zone->rect().center(), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        // Clears the event's accepted flag first, so the later check shows only what the zone did
        // with plain text.
        refused.ignore();
        QApplication::sendEvent(zone, &refused);
        QVERIFY(!refused.isAccepted());
        QVERIFY(!w.model->isDropTargeted());
    }

    void outputRowAndColumns() {
        Window w;
        const QString path = QString::fromStdString(w.model->outputDirectory().string());
        QCOMPARE(w.view().outputPathLabel()->toolTip(), path);
        // Queues the answer the fake folder panel gives, so choosing takes that folder without a
        // dialog.
        w.desktop.folderAnswers.push_back(fs::path("/tmp/chosen"));
        w.model->chooseOutputDirectory();
        QCOMPARE(w.view().outputPathLabel()->text(), QString("/tmp/chosen"));

        QCOMPARE(w.view().minimumSize(), QSize(860, 600));
        // At both widths the option column keeps 340 pixels; only the rest of the window grows.
        for (int width : {900, 1600}) {
            w.window->resize(width, 700);
            QCoreApplication::processEvents();
            QCOMPARE(w.view().optionColumn()->width(), 340);
        }
        QCOMPARE(w.view().namingSection()->field()->text(), QString("{name}_probe"));
        // Typing updates the model's pattern at once. The save is what is debounced.
        QTest::keyClicks(w.view().namingSection()->field(), "_x");
        QCOMPARE(w.model->namingPattern(), QString("{name}_probe_x"));
        QCOMPARE(w.view().namingSection()->note()->text(), QString("Available: {name}"));
    }

    void closingTheWindowWritesAnEditNotYetSaved() {
        Window w;
        QTest::keyClicks(w.view().namingSection()->field(), "_x");
        // No write has happened yet, because the debounced save timer is still running when the
        // window is closed.
        QCOMPARE(w.store->writeCount(), 0);  // the debounced save is still waiting
        QVERIFY(w.window->close());
        QCOMPARE(w.store->value("namingPattern").value_or(QVariant()).toString(), QString("{name}_probe_x"));
        // Closing writes the pending edit. Waiting past the save delay then shows that the stopped
        // timer writes nothing more.
        const int writes = w.store->writeCount();
        QTest::qWait(StandaloneViewModelBase::kSaveDelayMs + 100);
        QCOMPARE(w.store->writeCount(), writes);  // and not again later

        // Nothing pending: closing writes nothing.
        Window idle;
        QVERIFY(idle.window->close());
        QCOMPARE(idle.store->writeCount(), 0);
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
