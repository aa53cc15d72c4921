/*
 * Implements DesktopServices without opening any real dialogs. Each choose and alert call takes
 * the front of its own answer queue, and returns an empty result once that queue runs out.
 * Prompts, file-type requests, revealed paths, alerts and opened URLs are appended to public
 * vectors. A test fills the queues before driving the shell and reads the vectors afterwards.
 */
#pragma once
// Stand-in panels, alerts and file manager for the shell's tests: answers are queued by the
// test, calls are recorded.
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "ui/DesktopServices.h"

namespace lw::ui::test {

class FakeDesktop : public DesktopServices {
public:
    std::deque<std::vector<std::filesystem::path>> filesAndFoldersAnswers;
    std::deque<std::optional<std::filesystem::path>> folderAnswers;
    // An empty outer layer is also what an exhausted queue returns, so a queued std::nullopt looks
    // the same as running out.
    std::deque<std::optional<std::optional<std::filesystem::path>>> fileAnswers;
    std::deque<int> alertAnswers;  // button index; 0 when empty

    std::vector<std::vector<FileType>> fileRequests;
    std::vector<std::vector<std::filesystem::path>> revealed;
    std::vector<Alert> alerts;
    std::vector<QString> openedUrls;
    std::vector<QString> folderPrompts;

    std::vector<std::filesystem::path> chooseFilesAndFolders(QWidget*) override {
        if (filesAndFoldersAnswers.empty()) return {};
        // The front is copied before it is popped, because pop_front destroys it; answers are used
        // one per call, in queued order.
        auto answer = filesAndFoldersAnswers.front();
        filesAndFoldersAnswers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> chooseFolder(QWidget*, const std::filesystem::path&,
                                                      const QString& prompt) override {
        // The prompt is recorded before the queue check, so the call is logged even when no answer
        // is queued.
        folderPrompts.push_back(prompt);
        if (folderAnswers.empty()) return std::nullopt;
        auto answer = folderAnswers.front();
        folderAnswers.pop_front();
        return answer;
    }
    std::optional<std::optional<std::filesystem::path>> chooseFile(QWidget*, const std::vector<FileType>& types) override {
        // The types are logged on every call, even when no answer is queued.
        fileRequests.push_back(types);
        if (fileAnswers.empty()) return std::nullopt;
        auto answer = fileAnswers.front();
        fileAnswers.pop_front();
        return answer;
    }
    bool revealWorks = true;  // false: no file manager and no program that opens folders
    // Uses no queue: every call is recorded and gets the same revealWorks result.
    bool reveal(const std::vector<std::filesystem::path>& files) override {
        revealed.push_back(files);
        return revealWorks;
    }
    int runAlert(const Alert& alert) override {
        alerts.push_back(alert);
        if (alertAnswers.empty()) return 0;
        int answer = alertAnswers.front();
        alertAnswers.pop_front();
        return answer;
    }
    void openUrl(const QString& url) override { openedUrls.push_back(url); }
};

}  // namespace lw::ui::test
