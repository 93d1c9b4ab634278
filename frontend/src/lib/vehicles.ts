// Vehicle profiles: the person's vehicles for routing, each routed with its own costing.
import { invoke } from "../native";
import { newId } from "./places";
import { TRAVEL_MODE_LABELS, type TravelMode } from "./preferences";

export const VEHICLE_TYPES = ["car", "truck", "motorcycle", "bicycle", "walking"] as const;
export type VehicleType = (typeof VEHICLE_TYPES)[number];

export const VEHICLE_COSTING: Record<VehicleType, TravelMode> = {
  car: "auto",
  truck: "truck",
  motorcycle: "motorcycle",
  bicycle: "bicycle",
  walking: "pedestrian",
};

export const VEHICLE_LABELS: Record<VehicleType, string> = {
  car: "Car",
  truck: "Truck",
  motorcycle: "Motorcycle",
  bicycle: "Bicycle",
  walking: "On foot",
};

export interface VehicleProfile {
  id: string;
  name: string;
  vehicleType: VehicleType;
  costing: TravelMode;
  isDefault: boolean;
  lastUsed: number;
  createdAt: number;
  lastUpdated: number;
}

export function makeProfile(name: string, vehicleType: string, isDefault: boolean, now = Date.now()): VehicleProfile {
  const trimmed = name.trim();
  if (!trimmed) throw new Error("Give the vehicle a name.");
  if (trimmed.length > 80) throw new Error("Keep the vehicle's name under 80 characters.");
  if (!(VEHICLE_TYPES as readonly string[]).includes(vehicleType)) throw new Error("Choose the kind of vehicle.");
  const type = vehicleType as VehicleType;
  return { id: newId("vehicle"), name: trimmed, vehicleType: type, costing: VEHICLE_COSTING[type], isDefault, lastUsed: 0, createdAt: now, lastUpdated: now };
}

export function costingOf(profile: Pick<VehicleProfile, "vehicleType" | "costing">): TravelMode {
  return profile.costing in TRAVEL_MODE_LABELS ? profile.costing : VEHICLE_COSTING[profile.vehicleType] ?? "auto";
}

export const getProfiles = async () => (await invoke<VehicleProfile[] | null>("storage_get_vehicle_profiles")) ?? [];
export const addProfile = (p: VehicleProfile) => invoke<string>("storage_add_vehicle_profile", { dataJson: JSON.stringify(p) });
export const updateProfile = (p: VehicleProfile) =>
  invoke("storage_update_vehicle_profile", { id: p.id, dataJson: JSON.stringify({ ...p, lastUpdated: Date.now() }) });
export const deleteProfile = (id: string) => invoke("storage_delete_vehicle_profile", { id });

// Only one profile is the default: marking one clears the mark on the others.
export async function makeDefault(profile: VehicleProfile, all: VehicleProfile[]): Promise<void> {
  for (const other of all) if (other.id !== profile.id && other.isDefault) await updateProfile({ ...other, isDefault: false });
  await updateProfile({ ...profile, isDefault: true });
}
