#pragma once

#include "modal_driver.h"
#include "ui/tfrm_config.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

// What the operator does at the modal windows of Setup, as ModalDriver steps.

// How a window is left.
enum class Finish { OkButton, Enter, CancelButton, Escape, CloseBox };

inline const char *FinishName(Finish how)
{
    switch (how) {
    case Finish::OkButton: return "OkButton";
    case Finish::Enter: return "Enter";
    case Finish::CancelButton: return "CancelButton";
    case Finish::Escape: return "Escape";
    case Finish::CloseBox: return "CloseBox";
    }
    return "?";
}

// Replaces the text of `edit` by typing, as the operator would.
inline void TypeInto(QLineEdit *edit, const QString &text)
{
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

inline void FinishWindow(QWidget *window, QWidget *keyTarget, QAbstractButton *ok,
                         QAbstractButton *cancel, Finish how)
{
    switch (how) {
    case Finish::OkButton: QTest::mouseClick(ok, Qt::LeftButton); break;
    case Finish::Enter: QTest::keyClick(keyTarget, Qt::Key_Return); break;
    case Finish::CancelButton: QTest::mouseClick(cancel, Qt::LeftButton); break;
    case Finish::Escape: QTest::keyClick(keyTarget, Qt::Key_Escape); break;
    case Finish::CloseBox: window->close(); break;
    }
}

// The password prompt's parts, found by the names the prompt gives them.
struct PromptParts {
    QLineEdit *edit;
    QPushButton *ok;
    QPushButton *cancel;
};

inline PromptParts FindPromptParts(QWidget *prompt)
{
    return {prompt->findChild<QLineEdit *>(QStringLiteral("PasswordEdit")),
            prompt->findChild<QPushButton *>(QStringLiteral("OkButton")),
            prompt->findChild<QPushButton *>(QStringLiteral("CancelButton"))};
}

inline bool IsPrompt(QWidget *window)
{
    return window->objectName() == QLatin1String("PasswordForm");
}

// One attempt at the prompt: it must be ready for it (field empty and focused, Ok
// disabled); then `text` is typed and the attempt ended `how`.
inline void ExpectPrompt(ModalDriver &driver, const QString &text, Finish how)
{
    driver.Expect(QStringLiteral("prompt: '%1' then %2").arg(text, QLatin1String(FinishName(how))),
                  IsPrompt, [text, how](QWidget *prompt) {
                      const PromptParts parts = FindPromptParts(prompt);
                      EXPECT_EQ(parts.edit->text(), QString());
                      EXPECT_EQ(prompt->focusWidget(), parts.edit);
                      EXPECT_FALSE(parts.ok->isEnabled());
                      QTest::keyClicks(parts.edit, text);
                      EXPECT_EQ(parts.ok->isEnabled(), !text.isEmpty());
                      FinishWindow(prompt, parts.edit, parts.ok, parts.cancel, how);
                  });
}

// A message box as the operator saw it.
struct BoxSeen {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QList<QMessageBox::StandardButton> buttons;
};

// A message box: what it shows is added to `seen`, and its OK button is clicked.
inline void ExpectBox(ModalDriver &driver, QList<BoxSeen> *seen)
{
    driver.Expect(QStringLiteral("message box"),
                  [](QWidget *window) { return qobject_cast<QMessageBox *>(window) != nullptr; },
                  [seen](QWidget *window) {
                      auto *box = static_cast<QMessageBox *>(window);
                      BoxSeen shown{box->windowTitle(), box->text(), box->icon(), {}};
                      for (QAbstractButton *button : box->buttons())
                          shown.buttons << box->standardButton(button);
                      seen->append(shown);
                      QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
                  });
}

// The box PasswordDlg1WrongPassword shows.
inline bool IsInvalidPasswordBox(const BoxSeen &box)
{
    return box.title == QLatin1String("Error") && box.text == QLatin1String("Invalid Password")
        && box.icon == QMessageBox::Critical
        && box.buttons == QList<QMessageBox::StandardButton>{QMessageBox::Ok};
}

// The setup dialog: `edit` looks at it and types, then the dialog is left `how` (Enter
// and Escape are pressed in the box that has the focus).
inline void ExpectConfig(ModalDriver &driver, std::function<void(TFrmConfig &)> edit, Finish how)
{
    driver.Expect(QStringLiteral("setup dialog, then %1").arg(QLatin1String(FinishName(how))),
                  [](QWidget *window) { return qobject_cast<TFrmConfig *>(window) != nullptr; },
                  [edit = std::move(edit), how](QWidget *window) {
                      auto &dialog = static_cast<TFrmConfig &>(*window);
                      if (edit)
                          edit(dialog);
                      QWidget *focus = dialog.focusWidget() ? dialog.focusWidget() : dialog.txtWelcom();
                      FinishWindow(&dialog, focus, dialog.OkButton(), dialog.CancelButton(), how);
                  });
}
