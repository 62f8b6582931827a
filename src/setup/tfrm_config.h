#pragma once

#include <QDialog>

// The setup dialog: the six settings in two groups, OK and Cancel.
class TFrmConfig : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmConfig(QWidget *parent = nullptr);
};
