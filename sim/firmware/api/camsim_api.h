/*
 * Names under which the camera simulator's control interface is reached, and
 * the D-Bus errors of its own that the simulated services answer with.
 * Shared by camsim, camsimctl and the tests.
 */
#pragma once

#define CAMSIM_CONTROL_BUS_NAME "org.camsim.Control1"
#define CAMSIM_CONTROL_OBJECT_PATH "/org/camsim/Control1"
#define CAMSIM_CONTROL_INTERFACE "org.camsim.Control1"

/* Answer of a method call failed on purpose through SetFault (mode "error"). */
#define CAMSIM_ERROR_INJECTED "org.camsim.Error.Injected"
/* Answer of GetRecords or GetRecordsAfter when records it would answer are no
 * longer in camsim's memory (the log file still has them). */
#define CAMSIM_ERROR_RECORDS_DROPPED "org.camsim.Error.RecordsDropped"
/* How many of the latest call records camsim keeps in memory, when
 * --record-window does not say (default 10000). */
#define CAMSIM_RECORD_WINDOW_ENV "CAMSIM_RECORD_WINDOW"

#define CAMSIM_EVENT_PRODUCER_BUS_NAME "com.orvo.EventProducerd1"
#define CAMSIM_EVENT_PRODUCER_OBJECT_PATH "/com/orvo/EventProducerd1"
#define CAMSIM_EVENT_PRODUCER_INTERFACE "com.orvo.EventProducerd1"
/* SendEvent or UndeclareEvent named an id that is not declared. */
#define CAMSIM_EVENT_PRODUCER_ERROR_UNKNOWN_EVENT "com.orvo.EventProducerd1.Error.UnknownEvent"

/* The PTZ agent: one channel object per host sensor, numbered from 1. */
#define CAMSIM_PTZ_AGENT_BUS_NAME "com.orvo.RemotePtzAgent1"
#define CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX "/com/orvo/RemotePtzAgent1/Channel/"
#define CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE "com.orvo.RemotePtzAgent1.Channel"

/* The lens service: one object per host sensor, numbered from 0. */
#define CAMSIM_LENS_BUS_NAME "com.orvo.M12LensSelectionFov"
#define CAMSIM_LENS_PATH_PREFIX "/com/orvo/M12LensSelectionFov/"
#define CAMSIM_LENS_INTERFACE "com.orvo.M12LensSelectionFov"

/* The remote camera control: OpenChannel hands out the relay's socket. */
#define CAMSIM_REMOTE_CONTROL_BUS_NAME "com.orvo.RemoteCameraControl.PTZ"
#define CAMSIM_REMOTE_CONTROL_OBJECT_PATH "/com/orvo/RemoteCameraControl/PTZ"
#define CAMSIM_REMOTE_CONTROL_INTERFACE "com.orvo.RemoteCameraControl.PTZ.Pexil"

/* The host sensors' frame service, which platform/frametap talks to. */
#define CAMSIM_FRAMES_BUS_NAME "com.orvo.FrameTap1"
#define CAMSIM_FRAMES_OBJECT_PATH "/com/orvo/FrameTap1"
#define CAMSIM_FRAMES_INTERFACE "com.orvo.FrameTap1"

/* The auto rotation service: one object per host sensor, numbered from 0,
 * answering how many degrees the sensor's image is turned back upright. */
#define CAMSIM_AUTO_ROTATION_BUS_NAME "com.orvo.Positioning.AutoRotation"
#define CAMSIM_AUTO_ROTATION_PATH_PREFIX "/com/orvo/Positioning/AutoRotation/"
#define CAMSIM_AUTO_ROTATION_INTERFACE "com.orvo.Positioning.AutoRotation"

/* The camera's parameter store, which platform/ovparameter talks to. */
#define CAMSIM_PARAMETERS_BUS_NAME "com.orvo.ParamStore1"
#define CAMSIM_PARAMETERS_OBJECT_PATH "/com/orvo/ParamStore1"
#define CAMSIM_PARAMETERS_INTERFACE "com.orvo.ParamStore1"
/* Get named a parameter that does not exist. */
#define CAMSIM_PARAMETERS_ERROR_NOT_FOUND "com.orvo.ParamStore1.Error.NotFound"

/* The video pipeline's view modes, which platform/lumo talks to. */
#define CAMSIM_VIDEO_BUS_NAME "com.orvo.Lumo1"
#define CAMSIM_VIDEO_OBJECT_PATH "/com/orvo/Lumo1/Mode"
#define CAMSIM_VIDEO_INTERFACE "com.orvo.Lumo1.Mode"
/* Keys of the video pipeline's info map. */
#define CAMSIM_VIDEO_KEY_MODE "view_mode.name"
#define CAMSIM_VIDEO_KEY_AVAILABLE "available_view_modes"

/* Service names taken by SetServiceAbsent and used in fault targets; the
 * relay behind the remote camera control takes faults as "relay". */
#define CAMSIM_SERVICE_EVENT_PRODUCER "event-producer"
#define CAMSIM_SERVICE_PTZ_AGENT "ptz-agent"
#define CAMSIM_SERVICE_LENS "lens"
#define CAMSIM_SERVICE_REMOTE_CONTROL "remote-control"
#define CAMSIM_SERVICE_FRAMES "frames"
#define CAMSIM_SERVICE_AUTO_ROTATION "auto-rotation"
#define CAMSIM_SERVICE_PARAMETERS "parameters"
#define CAMSIM_SERVICE_VIDEO "video"
#define CAMSIM_SERVICE_RELAY "relay"
#define CAMSIM_SERVICE_CONTROL "control"

/* Number of host sensors; cameras 1 to 4. */
#define CAMSIM_SENSOR_COUNT 4
