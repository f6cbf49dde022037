// SPDX-License-Identifier: Apache-2.0
package plugins;

/**
 * The console's side of the native plug-in libCIMPlugin.so.4: the native methods it implements and
 * the callback through which it delivers controller alerts.
 *
 * <p>Call {@link #loadLibrary()} once before using any native method. Any thread may call them,
 * several at once. The session methods (authenticateUser, getControllerNames,
 * processPXPassthroughCommand) share one native session: a call waits while another thread's is
 * in progress and then runs as it would alone. checkHeartBeat, discoverCIMOMs and the alert path
 * never wait for them. Alerts reach {@link #pluginCallback} on the thread parked in
 * {@link #startCallbackThread} and are handed, as copies, to the listener set with
 * {@link #setEventListener}.
 */
public class CIMPlugin {

    /** Size of one event record. */
    public static final int EVENT_RECORD_SIZE = 324;

    /** Receives each alert record; called on the callback thread, one record at a time. */
    public interface EventListener {
        void onEvent(byte[] record);
    }

    private volatile EventListener eventListener;

    /**
     * Loads the native library: the file named by the system property {@code cimplugin.lib} when it
     * is set, otherwise libCIMPlugin.so from {@code java.library.path}.
     */
    public static void loadLibrary() {
        String path = System.getProperty("cimplugin.lib");
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("CIMPlugin");
        }
    }

    public void setEventListener(EventListener listener) {
        eventListener = listener;
    }

    /** Logs in with a login block (see {@link RequestBuffers#loginBlock}); 0 logged in, 1 refused, 2 read-only user, 3 no connection. */
    public native int authenticateUser(byte[] cimomInfoEx);

    /** Always 0; the array is neither read nor changed. */
    public native int checkHeartBeat(byte[] buffer);

    /** Controller names of the logged-in server; empty, never null, when there are none. */
    public native String[] getControllerNames();

    /** Service URLs of the CIM servers that advertise the vendor's profile; empty when none. */
    public native String[] discoverCIMOMs();

    /** Subscribes, unsubscribes or relays a command; results are written into the request. */
    public native void processPXPassthroughCommand(byte[] cimJniCmdParam);

    public native void startIndicationListener();

    public native void stopIndicationListener();

    /** Readies the alert hand-off; true on success. */
    public native boolean initCIMPlugin();

    /**
     * Delivers alerts into eventBuffer and to pluginCallback until stopCallbackThread; may be
     * called again after it has returned. Returns at once, with a line, when stopCallbackThread
     * came before it while no callback thread ran (unless initCIMPlugin came in between).
     */
    public native void startCallbackThread(byte[] eventBuffer);

    /**
     * Ends the callback thread (after the alert it is delivering, when it is inside pluginCallback);
     * when none runs, the next startCallbackThread. Until a callback thread runs again, alerts are
     * answered to the host as not delivered, so that it sends them again.
     */
    public static native void stopCallbackThread();

    /** Called by the library for each alert; the buffer is reused, so the listener gets a copy. */
    public int pluginCallback(byte[] event) {
        EventListener listener = eventListener;
        if (listener != null) {
            listener.onEvent(event.clone());
        }
        return 0;
    }
}
