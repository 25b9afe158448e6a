import { invoke } from "./bridge";
import type { SqlValue } from "./commands";

export interface ExecuteResult {
  lastInsertId: number;
  rowsAffected: number;
}

/**
 * A handle to a database the native side opened. Failures reach the caller exactly as the bridge
 * delivered them.
 */
export class Database {
  /** The identifier db_load answered with; every statement names it. */
  readonly connection: string;

  constructor(connection: string) {
    this.connection = connection;
  }

  static async load(connection: string): Promise<Database> {
    return new Database(await invoke("db_load", { db: connection }));
  }

  async execute(query: string, values?: SqlValue[]): Promise<ExecuteResult> {
    const [rowsAffected, lastInsertId] = await invoke("db_execute", {
      db: this.connection,
      query,
      values: values ?? [],
    });
    return { lastInsertId, rowsAffected };
  }

  async select<T>(query: string, values?: SqlValue[]): Promise<T> {
    // The rows are as the caller's query shapes them.
    return invoke("db_select", { db: this.connection, query, values: values ?? [] }) as Promise<unknown> as Promise<T>;
  }

  /** Closes the named database, or every one the native side holds when none is named. */
  async close(db?: string): Promise<unknown> {
    return invoke("db_close", { db });
  }
}
