// CQIRDome: the QIR Mirovanth dome controller as seen over its serial line.
//
// This class owns every byte on the wire. Commands are short ASCII lines
// ending in CR LF; the three queries ("?", "+", "HELP") read a reply that
// ends with a ">" prompt, every other command is sent without reading one.
// All calls are synchronous on the caller's thread; the caller serialises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller_status.h"
#include "x2services.h"

// Result codes shared by the controller and the driver.
enum QIRResult {
    QIR_OK = 0,
    QIR_NOT_CONNECTED = 1,
    QIR_INCOMPLETE_REPLY = 5,
    QIR_COMMAND_FAILED = 206,
    QIR_NO_RESPONSE = 209,
    QIR_NO_DIALOG = 211,
    QIR_NOT_LINKED = 215,
};

// Shutter sequence state, and the state of each panel.
enum ShutterState {
    Open = 0,
    Closed = 1,
    MainOpening = 2,
    DropoutOpening = 3,
    MainClosing = 4,
    DropoutClosing = 5,
    Stopped = 6,
    Undetermined = 7,
};

typedef std::vector<std::string> FieldList;

#define SERIAL_BUFFER_SIZE 2048

class CQIRDome {
public:
    CQIRDome();
    ~CQIRDome();

    CQIRDome(const CQIRDome&) = delete;
    CQIRDome& operator=(const CQIRDome&) = delete;

    void setSerxPointer(SerXInterface* serX) { m_serX = serX; }
    void setLogger(LoggerInterface* logger) { m_logger = logger; }
    void setSleeper(SleeperInterface* sleeper) { m_sleeper = sleeper; }

    // Link.
    int Connect(const char* portName);
    void Disconnect();
    bool IsConnected() const { return m_connected; }

    // The one command exchange. With a reply buffer the reply is read into
    // it (always terminated inside replySize bytes); without one, no reply
    // is read, and the next exchange first collects and drops the answer
    // the controller may still be sending.
    int domeCommand(const char* cmd, char* reply, int replySize);
    int readResponse(char* buf, int bufSize, uint64_t& received);

    // Reply cutting.
    int parseFields(const char* text, FieldList& fields, char delimiter);
    std::string findField(const FieldList& fields, const std::string& key);
    std::string& ltrim(std::string& str, const std::string& chars);
    std::string& rtrim(std::string& str, const std::string& chars);
    std::string& trim(std::string& str, const std::string& chars);

    // Status and identity.
    int getShortStatus();
    int getExtendedStatus();
    int getFirmwareVersion(std::string& version);
    void setDecimalFormat(int decimals);

    // Rotation, homing, parking, calibration.
    int getDomeAz(double& az);
    int getDomeParkAz(double& az);
    int isDomeMoving(bool& moving);
    int isDomeAtHome(bool& atHome);
    int gotoAzimuth(double az);
    int isGoToComplete(bool& complete);
    int syncDome(double az, double el);
    int goHome();
    int isFindHomeComplete(bool& complete);
    int parkDome();
    int isParkComplete(bool& complete);
    int unparkDome();
    int isUnparkComplete(bool& complete);
    int calibrate();
    int isCalibratingComplete(bool& complete);
    int abortCurrentCommand();

    // Shutter, dropout, rain, elevation.
    int getShutterState();
    int getDomeEl(double& el);
    int getRainState(bool& raining);
    int openShutter();
    int closeShutter();
    int isOpenComplete(bool& complete);
    int isCloseComplete(bool& complete);

    // Controller configuration values, read from the extended status.
    int getDomeAzCoast(double& coast);
    int getDomeHomeAz(double& az);
    int getDomeStepPerRev(int& counts);
    int getWatchdogResetTimer(int& time);
    int getAutoShutdown(bool& on);
    int getRainShutdown(bool& on);
    int getNbRainSensors(int& count);

    int setDomeAzCoast(double coast);
    int setHomeAz(double az);
    int setDomeStepPerRev(int counts);
    int setWatchdogResetTimer(int time);
    int setAutoShutdown(bool on);
    int setRainShutdown(bool on);
    int setNbRainSensors(int count);

    // The controller's status and values for our hosts: one query each
    // (read), or cut from the last reply of that query (last, no traffic).
    int readStatus(ControllerStatus& status);
    int lastStatus(ControllerStatus& status);
    int readValues(ControllerValues& values);
    int lastValues(ControllerValues& values);
    // The rain-snow option as the last extended status read reports it, with
    // no traffic; false when that status held no such value.
    bool lastRainSnowEnabled(bool& on);

    // Options of this object only; never sent to the controller.
    void getDropoutDisabled(bool& disabled) { disabled = m_dropoutDisabled; }
    void setDropoutDisabled(bool disabled) { m_dropoutDisabled = disabled; }
    void getCloseOnPark(bool& on) { on = m_closeOnPark; }
    void setCloseOnPark(bool on) { m_closeOnPark = on; }
    void getOpenOnUnpark(bool& on) { on = m_openOnUnpark; }
    void setOpenOnUnpark(bool on) { m_openOnUnpark = on; }

    // Last values seen or written, without traffic.
    double cachedHomeAz() const { return m_homeAz; }
    double cachedAzCoast() const { return m_azCoast; }
    int cachedTicksPerRev() const { return m_ticksPerRev; }
    int cachedWatchdogResetTime() const { return m_watchdogResetTime; }
    int cachedRainSensorCount() const { return m_rainSensorCount; }
    double cachedAz() const { return m_currentAz; }
    // The revision line the last help text held ("" while none had one).
    const std::string& cachedFirmwareVersion() const { return m_firmwareVersion; }
    bool isCalibrating() const { return m_calibrating; }
    int shutterSequence() const { return m_shutterSequence; }
    int mainShutterState() const { return m_mainShutterState; }
    int dropoutState() const { return m_dropoutState; }
    bool isShutterOpen() const { return m_shutterOpen; }
    bool isParked() const { return m_parked; }
    const FieldList& shortStatusFields() const { return m_shortStatusFields; }
    const FieldList& extendedStatusFields() const { return m_extendedStatusFields; }

private:
    struct ShutterStage {
        int target;                 // Open or Closed
        int firstStage;             // sequence state of the first stage
        int secondStage;            // sequence state of the second stage
        const char* secondCommand;  // starts the second stage
        bool mainFirst;             // the main shutter moves in the first stage
    };
    void collectUnreadAnswer(char* buf);  // buf: SERIAL_BUFFER_SIZE bytes
    int pollShutterSequence(bool& complete, const ShutterStage& stage);
    int statusQuery(const char* cmd, FieldList& fields);
    int sendFormattedInt(const char* format, int value);
    int sendFormattedDouble(const char* format, double value);
    int sendWholeDegrees(const char* format, double degrees, double& member);
    enum FieldFound { FieldAbsent, FieldWithoutValue, FieldWithValue };
    int readExtendedField(const char* name, std::string& value, FieldFound& found);
    int readExtendedInt(const char* name, int& out, int& member);
    int readRainSnowEnabled(bool& on);
    int lookupExtendedField(const char* name, std::string& value, FieldFound& found);
    int cutStatus(ControllerStatus& status);
    void cutValues(ControllerValues& values);

    LoggerInterface* m_logger;
    SleeperInterface* m_sleeper;
    bool m_connected;
    // An exchange ended without reading its command's answer up to the
    // prompt (a command sent without a reply buffer, a failed write or read,
    // a reply cut short): the rest may still be on the line, so the next
    // exchange, or the unlink, collects it before its purge.
    bool m_answerPending;
    bool m_parked;
    bool m_parkShutterClosed;
    bool m_calibrating;
    bool m_dropoutDisabled;
    bool m_openOnUnpark;
    bool m_closeOnPark;
    int m_ticksPerRev;
    int m_watchdogResetTime;
    double m_homeAz;
    double m_azCoast;
    double m_currentAz;
    double m_gotoTargetAz;
    int m_gotoRetried;
    int m_homeRetried;
    SerXInterface* m_serX;
    std::string m_firmwareVersion;
    int m_shutterSequence;
    int m_mainShutterState;
    int m_dropoutState;
    bool m_shutterOpen;
    int m_rainSensorCount;
    FieldList m_shortStatusFields;
    FieldList m_extendedStatusFields;
};
