#include "DastrelRun.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    tarnel::dastrel::Parameters params;
    for (int i = 1; i < argc; ++i)
        params << QString::fromLocal8Bit(argv[i]);
    return tarnel::dastrel::DastrelMain(params);
}
