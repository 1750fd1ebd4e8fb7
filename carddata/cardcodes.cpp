#include "carddata/cardcodes.h"

QString genderText(const QString &code)
{
    if (code == QLatin1String("1"))
        return QStringLiteral("男");
    if (code == QLatin1String("2"))
        return QStringLiteral("女");
    return QStringLiteral("未知");
}

char mrzCheckDigit(const QByteArray &field)
{
    static const int weights[3] = {7, 3, 1};
    qint64 sum = 0;
    for (int i = 0; i < field.size(); ++i) {
        const char c = field[i];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'Z')
            value = c - 'A' + 10;
        else if (c == '<')
            value = 0;
        else
            value = quint8(c) - 48;
        sum += qint64(value) * weights[i % 3];
    }
    // A byte below '0' can make the sum negative; the check character stays a digit.
    const int digit = int(((sum % 10) + 10) % 10);
    return char('0' + digit);
}
