// The information page of the property sheet: logo, product name and the server's version.
#pragma once

#include <QWidget>

class CVnConduvaPropertySheet_About : public QWidget {
    Q_OBJECT

public:
    static constexpr int IdVersion = 1022;
    static const QString ProductName;
    static const QString Version;

    explicit CVnConduvaPropertySheet_About(QWidget* parent = nullptr);
};
