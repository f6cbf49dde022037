// SPDX-License-Identifier: Apache-2.0
package plugins;

import org.junit.internal.TextListener;
import org.junit.runner.Description;
import org.junit.runner.JUnitCore;
import org.junit.runner.Result;
import org.junit.runner.notification.Failure;
import org.junit.runner.notification.RunListener;

/**
 * Runs test classes as JUnitCore does, and also writes one line "SKIPPED: Class.method: why" for
 * each test that did not run (an assumption that did not hold, or @Ignore), so that the test
 * command can count it. Exits 0 when every test that ran passed.
 */
public final class JUnitRun {
    private JUnitRun() {}

    public static void main(String[] args) throws ClassNotFoundException {
        JUnitCore core = new JUnitCore();
        core.addListener(new TextListener(System.out));
        core.addListener(new RunListener() {
            @Override
            public void testAssumptionFailure(Failure failure) {
                skipped(failure.getDescription(), failure.getMessage());
            }

            @Override
            public void testIgnored(Description description) {
                skipped(description, "ignored");
            }
        });
        Class<?>[] classes = new Class<?>[ args.length ];
        for (int i = 0; i < args.length; i++) classes[i] = Class.forName(args[i]);
        Result result = core.run(classes);
        System.out.flush();
        System.exit(result.wasSuccessful() ? 0 : 1);
    }

    private static void skipped(Description description, String why) {
        String name = description.getClassName()
            + (description.getMethodName() != null ? "." + description.getMethodName() : "");
        String text = why == null || why.isEmpty() ? "assumption not met" : why.replace('\n', ' ');
        System.out.println("SKIPPED: " + name + ": " + text);
    }
}
