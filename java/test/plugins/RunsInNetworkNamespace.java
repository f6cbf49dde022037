// SPDX-License-Identifier: Apache-2.0
package plugins;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * Marks a test class that needs a network namespace of its own: it makes SLP lookups (multicast),
 * binds a fixed port (5990, 427) or relies on the host name "cimtest". The build runs such a class
 * through tests/netns/run.sh, and skips it where no namespace can be made. Put the annotation at
 * the start of a line, directly above the class.
 */
@Retention(RetentionPolicy.RUNTIME)
@Target(ElementType.TYPE)
public @interface RunsInNetworkNamespace {
}
