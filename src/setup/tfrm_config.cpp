/*
 * Builds the setup dialog's bare window: its object name and title.
 */
#include "tfrm_config.h"

TFrmConfig::TFrmConfig(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("FrmConfig"));
    setWindowTitle(QStringLiteral("Home Server Setup"));
}
