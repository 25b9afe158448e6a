import { Channel, invoke } from "@/lib/bridge";

/** What the native side sends a listener for each emitted event. */
interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

/**
 * Calls handler with the payload of every `event` sent to this page's window. Resolves, with the
 * listener's id, once the native side has the listener: an event emitted after that reaches it.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<number> {
  const channel = new Channel<EventMessage<T>>();
  channel.onmessage = (message) => handler(message.payload);
  return invoke("event_listen", { event, handler: channel });
}
